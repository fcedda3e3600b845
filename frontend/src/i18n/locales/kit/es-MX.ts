import es from "./es";

// The component kit's texts read the same in Mexican Spanish.
const esMX: Record<string, string> = { ...es };

export default esMX;
