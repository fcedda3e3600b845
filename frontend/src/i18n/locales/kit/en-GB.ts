import en from "../../en/kit";

// The component kit's texts have no British forms of their own.
const enGB: Record<string, string> = { ...en };

export default enGB;
