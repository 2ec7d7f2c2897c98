// The checked units of a Markdown text: its leaf text blocks outside code, HTML, math, front
// matter, link definitions and tables, each with the parts that are never checked blanked out one
// blank per UTF-16 unit (line breaks kept), so that offsets into a unit stay offsets into the
// document.

import type { EditorState } from "@codemirror/state";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode, SyntaxNodeRef } from "@lezer/common";

export interface Unit {
  /** Where the unit's block starts in the document. */
  from: number;
  /** The block's source with the unchecked parts blanked; as long as the block. */
  text: string;
}

/** Leaf blocks whose text is checked. */
const LEAF = /^(Paragraph|ATXHeading[1-6]|SetextHeading[12])$/;

/** Blocks never looked into. */
function skippedBlock(name: string): boolean {
  return (
    name === "FencedCode" ||
    name === "CodeBlock" ||
    name === "HTMLBlock" ||
    name === "CommentBlock" ||
    name === "ProcessingInstructionBlock" ||
    name === "LinkReference" ||
    name === "Table" ||
    /math/i.test(name) ||
    /front_?matter/i.test(name)
  );
}

/** Inline parts blanked inside a unit. */
function maskedInline(name: string): boolean {
  return (
    name === "InlineCode" ||
    name === "URL" ||
    name === "Autolink" ||
    name === "HTMLTag" ||
    name === "Comment" ||
    name === "ProcessingInstruction" ||
    name === "LinkLabel" ||
    name === "LinkTitle" ||
    /math/i.test(name)
  );
}

const LETTER = /\p{L}/u;

/** Blanks every UTF-16 unit of [from, to) except line breaks. */
function blank(chars: string[], from: number, to: number): void {
  for (let i = Math.max(0, from); i < to && i < chars.length; i++) if (chars[i] !== "\n") chars[i] = " ";
}

/**
 * The unit text of a leaf block: its source with inline code, URLs, autolinks, HTML tags,
 * comments, inline math, link labels and titles blanked, and any unpaired surrogate too (it has
 * no word in it, and it would not survive the trip to the native side). Null when no letter is
 * left.
 */
export function unitText(state: EditorState, node: SyntaxNode): string | null {
  const from = node.from;
  const source = state.doc.sliceString(from, node.to);
  const chars = source.split("");
  const cursor = node.cursor();
  if (cursor.firstChild()) {
    const walk = (c: typeof cursor): void => {
      do {
        if (maskedInline(c.name)) blank(chars, c.from - from, c.to - from);
        else if (c.firstChild()) {
          walk(c);
          c.parent();
        }
      } while (c.nextSibling());
    };
    walk(cursor);
  }
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i].charCodeAt(0);
    if (c >= 0xd800 && c <= 0xdbff) {
      const n = i + 1 < chars.length ? chars[i + 1].charCodeAt(0) : 0;
      if (n >= 0xdc00 && n <= 0xdfff) i++;
      else chars[i] = " ";
    } else if (c >= 0xdc00 && c <= 0xdfff) chars[i] = " ";
  }
  const text = chars.join("");
  return LETTER.test(text) ? text : null;
}

/**
 * The units of the blocks that meet the given ranges, each once, in document order. The tree is
 * the one the state has: blocks the parser has not reached yet are not seen.
 */
export function collectUnits(state: EditorState, ranges: readonly { from: number; to: number }[]): Unit[] {
  const tree = syntaxTree(state);
  const seen = new Set<number>();
  const out: Unit[] = [];
  for (const r of ranges) {
    tree.iterate({
      from: r.from,
      to: r.to,
      enter: (n: SyntaxNodeRef) => {
        if (skippedBlock(n.name)) return false;
        if (LEAF.test(n.name)) {
          if (!seen.has(n.from)) {
            seen.add(n.from);
            const text = unitText(state, n.node);
            if (text !== null) out.push({ from: n.from, text });
          }
          return false;
        }
        return undefined;
      },
    });
  }
  out.sort((a, b) => a.from - b.from);
  return out;
}

/** The unit containing [from, to), or null. */
export function unitAround(state: EditorState, from: number, to: number): Unit | null {
  for (const u of collectUnits(state, [{ from, to }])) {
    if (u.from <= from && to <= u.from + u.text.length) return u;
  }
  return null;
}
