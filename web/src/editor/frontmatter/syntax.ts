// The front-matter block of the Markdown parser: at the very start of the document, a YAML block
// between "---" lines (by the one rule of `frontMatterOf`) becomes a `Frontmatter` node whose lines
// are never read as Markdown, so its closing fence makes no heading and "[a, b]" no link.

import type { Input } from "@lezer/common";
import type { BlockContext, Line, MarkdownConfig } from "@lezer/markdown";
import { tags } from "@lezer/highlight";
import { frontMatterOf, type FrontMatter } from "../../lib/sections";

/** The first chunk read; each further read doubles it. */
const CHUNK = 16384;

/**
 * The front matter of a parser input, read in growing chunks: a result counts only when its closing
 * line ends inside the chunk (a line cut at the chunk's end could pass for a fence).
 */
export function frontMatterOfInput(input: Input): FrontMatter | null {
  const total = input.length;
  if (total < 4 || input.read(0, 3) !== "---") return null;
  for (let size = Math.min(CHUNK, total); ; size = Math.min(size * 2, total)) {
    const text = input.read(0, size);
    const fm = frontMatterOf(text);
    if (size >= total) return fm;
    if (fm && fm.to < size) return fm;
  }
}

function inputOf(cx: BlockContext): Input | null {
  const input = (cx as unknown as { input?: Input }).input;
  return input && typeof input.read === "function" ? input : null;
}

function parseFrontmatter(cx: BlockContext, line: Line): boolean {
  if (cx.lineStart !== 0 || cx.depth !== 1 || line.text.slice(0, 3) !== "---") return false;
  const input = inputOf(cx);
  const fm = input ? frontMatterOfInput(input) : null;
  if (!fm) return false;
  const marks = [cx.elt("FrontmatterMark", 0, line.text.length)];
  while (cx.lineStart + line.text.length < fm.to && cx.nextLine()) {
    /* the block's lines */
  }
  marks.push(cx.elt("FrontmatterMark", cx.lineStart, cx.lineStart + line.text.length));
  cx.nextLine();
  cx.addElement(cx.elt("Frontmatter", 0, cx.prevLineEnd(), marks));
  return true;
}

/** Parser extension: `Frontmatter`, tried before horizontal rules, only at the document start. */
export const frontmatterParser: MarkdownConfig = {
  defineNodes: [
    { name: "Frontmatter", block: true, style: tags.meta },
    { name: "FrontmatterMark", style: tags.processingInstruction },
  ],
  parseBlock: [{ name: "Frontmatter", parse: parseFrontmatter, before: "HorizontalRule" }],
};
