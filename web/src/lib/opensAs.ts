// Classifies a path as an image or a document from the one opens-as table that the native side
// compiles in as well, so both sides always agree on what a file opens as.
import table from "../../../proto/opens_as.json";

export type OpensAs = "image" | "document";

function column(key: "document" | "image"): readonly string[] {
  const value: unknown = (table as Record<string, unknown>)[key];
  if (!Array.isArray(value)) throw new Error(`opens_as.json has a \`${key}\` array`);
  return value.map((entry: unknown) => {
    if (typeof entry !== "string") throw new Error("extensions are strings");
    return asciiLower(entry);
  });
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

const imageExtensions = column("image");

/** The extension after the last "." of the last path segment, or null when the name has none. */
export function extensionOf(path: string): string | null {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  return asciiLower(name.slice(dot + 1));
}

export function opensAs(path: string): OpensAs {
  const ext = extensionOf(path);
  return ext !== null && imageExtensions.includes(ext) ? "image" : "document";
}
