// How a document's text on disk maps to the text the editor holds: a leading byte-order mark is
// taken off and remembered, and CRLF line endings become line feeds (and are restored on writing).

export type Eol = "\n" | "\r\n";

export interface Decoded {
  text: string;
  eol: Eol;
  bom: boolean;
}

const BOM = "\uFEFF";

export function decodeText(raw: string): Decoded {
  let text = raw;
  const bom = text.startsWith(BOM);
  if (bom) text = text.slice(1);
  if (text.includes("\r\n")) return { text: text.replace(/\r\n/g, "\n"), eol: "\r\n", bom };
  return { text, eol: "\n", bom };
}

/** The bytes to write for a buffer: line feeds back to the file's ending, then the mark in front. */
export function encodeText(text: string, eol: Eol, bom: boolean): string {
  const body = eol === "\r\n" ? text.replace(/\n/g, "\r\n") : text;
  return bom ? BOM + body : body;
}
