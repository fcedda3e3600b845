// Texts not yet translated fall back to English.
const texts: Record<string, string> = {};

export default texts;
