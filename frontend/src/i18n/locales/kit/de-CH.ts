import de from "./de";

// Swiss Standard German writes ss for ß.
const deCH: Record<string, string> = Object.fromEntries(Object.entries(de).map(([key, text]) => [key, text.replaceAll("ß", "ss")]));

export default deCH;
