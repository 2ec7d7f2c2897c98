// Strikethrough with "~~": only a run of exactly two tildes is a delimiter (longer or shorter runs
// are text). It opens before a non-blank that is not punctuation, or after a blank, the line start
// or punctuation; it closes in the mirror case.

import { tags } from "@lezer/highlight";
import type { MarkdownConfig } from "@lezer/markdown";

const PUNCT = /[\p{S}\p{P}]/u;
const TILDE = 126;
const Delim = { resolve: "Strikethrough", mark: "StrikethroughMark" };

export const strikethrough: MarkdownConfig = {
  defineNodes: [
    { name: "Strikethrough", style: { "Strikethrough/...": tags.strikethrough } },
    { name: "StrikethroughMark", style: tags.processingInstruction },
  ],
  parseInline: [
    {
      name: "Strikethrough",
      parse(cx, next, pos) {
        if (next !== TILDE || cx.char(pos + 1) !== TILDE || cx.char(pos + 2) === TILDE || cx.char(pos - 1) === TILDE) return -1;
        const before = cx.slice(pos - 1, pos);
        const after = cx.slice(pos + 2, pos + 3);
        const sBefore = /\s|^$/.test(before);
        const sAfter = /\s|^$/.test(after);
        const pBefore = PUNCT.test(before);
        const pAfter = PUNCT.test(after);
        return cx.addDelimiter(Delim, pos, pos + 2, !sAfter && (!pAfter || sBefore || pBefore), !sBefore && (!pBefore || sAfter || pAfter));
      },
      after: "Emphasis",
    },
  ],
};
