/**
 * Reads exactly one YAML document (core schema); an empty stream or a second document fails.
 * The YAML reader is loaded on first use, so the start-up bundle stays small.
 */
export async function parseSingleYamlDocument(text: string): Promise<unknown> {
  const { parseDocument } = await import("yaml");
  const doc = parseDocument(text, { schema: "core", uniqueKeys: true, prettyErrors: true });
  const error = doc.errors[0];
  if (error) {
    // The reader's own advice names its programming interface; the operator needs only the fact.
    const message = error.message
      .split("\n")[0]!
      .replace(/; please use YAML\.parseAllDocuments\(\)/, "")
      .replace(/:$/, "");
    throw new Error(message);
  }
  if (doc.contents === null) throw new Error("The file holds no YAML document");
  return doc.toJS({ maxAliasCount: 100 });
}

export const isYamlFileName = (name: string) => /\.(ya?ml)$/i.test(name);
