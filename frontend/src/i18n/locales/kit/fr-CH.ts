import fr from "./fr";

// The component kit's texts read the same in Swiss French.
const frCH: Record<string, string> = { ...fr };

export default frCH;
