import it from "./it";

// The component kit's texts read the same in Swiss Italian.
const itCH: Record<string, string> = { ...it };

export default itCH;
