// The front-matter block of the Markdown parser: at the very start of the document, a YAML block
// between "---" lines (by the one rule of `frontMatterOf`) becomes a `Frontmatter` node whose lines
// are never read as Markdown, so its closing fence makes no heading and "[a, b]" no link.

import type { Input, PartialParse, TreeFragment } from "@lezer/common";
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

/**
 * Whether the tree kept from an earlier parse still agrees at the document start: its first block
 * is the front matter exactly when the text has one, ending where it ends. A closing fence typed far
 * below (or a line 2 that stops qualifying) changes the first block although the edit does not
 * touch it, so an incremental parse that reused it would keep the old reading.
 */
function startAgrees(input: Input, fragments: readonly TreeFragment[]): boolean {
  const first = fragments.find((f) => f.from === 0);
  if (!first) return true;
  const node = first.tree.topNode.firstChild;
  if (!node || node.to > first.to) return true;
  const fm = frontMatterOfInput(input);
  return fm ? node.name === "Frontmatter" && node.to === fm.to : node.name !== "Frontmatter";
}

/** Drops the reusable fragments when the document start no longer reads as it did. */
function wrapParse(inner: PartialParse, input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
  if (fragments.length === 0 || input.length < 3 || (input.read(0, 3) !== "---" && !startsWithFrontmatter(fragments))) return inner;
  if (startAgrees(input, fragments)) return inner;
  const Ctx = inner.constructor as new (parser: unknown, input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]) => PartialParse;
  const parser = (inner as unknown as { parser?: unknown }).parser;
  return parser ? new Ctx(parser, input, [], ranges) : inner;
}

/** An earlier tree began with front matter (the text may no longer start with a fence). */
function startsWithFrontmatter(fragments: readonly TreeFragment[]): boolean {
  const first = fragments.find((f) => f.from === 0);
  return first?.tree.topNode.firstChild?.name === "Frontmatter";
}

/** Parser extension: `Frontmatter`, tried before horizontal rules, only at the document start. */
export const frontmatterParser: MarkdownConfig = {
  defineNodes: [
    { name: "Frontmatter", block: true, style: tags.meta },
    { name: "FrontmatterMark", style: tags.processingInstruction },
  ],
  parseBlock: [{ name: "Frontmatter", parse: parseFrontmatter, before: "HorizontalRule" }],
  wrap: wrapParse,
};
