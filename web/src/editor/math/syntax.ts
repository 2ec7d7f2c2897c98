// The math rules of the Markdown parser: `InlineMath` ("$x$" on one line, tried before emphasis)
// and `BlockMath` (display math from a line starting with "$$" to the next "$$" line, or the one line
// "$$x$$"; an unclosed block runs to the end of the document).

import type { BlockContext, Element, InlineContext, Line, MarkdownConfig } from "@lezer/markdown";
import { tags } from "@lezer/highlight";

const DOLLAR = 36;

function isBlankCode(c: number): boolean {
  return c === 32 || c === 9 || c === 10 || c === 13 || c < 0;
}

function parseInlineMath(cx: InlineContext, next: number, pos: number): number {
  if (next !== DOLLAR) return -1;
  // "$$" never opens inline math, from either of its dollar signs.
  if (pos > cx.offset && cx.char(pos - 1) === DOLLAR) return -1;
  const first = cx.char(pos + 1);
  if (first === DOLLAR || isBlankCode(first)) return -1;
  for (let i = pos + 2; i < cx.end; i++) {
    const c = cx.char(i);
    if (c === 10) return -1;
    if (c === DOLLAR && !isBlankCode(cx.char(i - 1))) return cx.addElement(cx.elt("InlineMath", pos, i + 1));
  }
  return -1;
}

const CLOSING = /^\$\$[ \t]*$/;

/** Whether the rest of an opening line, after its "$$", closes the block on the same line. */
export function closesOnOpeningLine(rest: string): boolean {
  const trimmed = rest.replace(/[ \t]+$/, "");
  return trimmed.length >= 3 && trimmed.endsWith("$$");
}

/** How many of the open containers a line continues (the parser's own count, not in its types). */
function containersOf(line: Line): number {
  return (line as unknown as { depth: number }).depth;
}

function parseBlockMath(cx: BlockContext, line: Line): boolean {
  if (line.next !== DOLLAR || line.indent - line.baseIndent >= 4) return false;
  const text = line.text.slice(line.pos);
  if (!text.startsWith("$$")) return false;
  const start = cx.lineStart + line.pos;
  const marks: Element[] = [];
  if (closesOnOpeningLine(text.slice(2))) cx.nextLine();
  else {
    // Runs to the closing line, or to the end of the document (or of its container).
    while (cx.nextLine() && containersOf(line) >= cx.depth) {
      for (const m of line.markers) marks.push(m);
      if (CLOSING.test(line.text.slice(line.pos))) {
        cx.nextLine();
        break;
      }
    }
  }
  cx.addElement(cx.elt("BlockMath", start, cx.prevLineEnd(), marks));
  return true;
}

/** The TeX source of a math element's text: trimmed, without the runs of "$" around it. */
export function texOf(text: string): string {
  return text.trim().replace(/^\$+/, "").replace(/\$+$/, "").trim();
}

export const mathParser: MarkdownConfig = {
  defineNodes: [
    { name: "InlineMath", style: tags.special(tags.content) },
    { name: "BlockMath", block: true, style: tags.special(tags.content) },
  ],
  parseInline: [{ name: "InlineMath", parse: parseInlineMath, before: "Emphasis" }],
  parseBlock: [{ name: "BlockMath", parse: parseBlockMath, before: "FencedCode" }],
};
