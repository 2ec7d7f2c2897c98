// The quote and list containers of a line, walked over its text as the inset layout walks them,
// and the container prefix that starts a continuation line inside the same containers.

import type { EditorState, Line } from "@codemirror/state";
import type { SyntaxNode } from "@lezer/common";
import { advance, containerNodes, itemContentColumn } from "../live/inset";

export { advance };

/** The column after a text that starts at a column. */
export function columnAfter(text: string, start = 0): number {
  let col = start;
  for (const ch of text) col = advance(col, ch);
  return col;
}

const isBlank = (ch: string | undefined) => ch === " " || ch === "\t";

export interface LineContainer {
  node: SyntaxNode;
  kind: "quote" | "list";
  present: boolean;
  /** For a list container: the line carries the item's marker. */
  markerLine: boolean;
  /** The consumed text of a present container (offsets into the line). */
  from: number;
  to: number;
  /** Where a quote's ">" sits (line offset), -1 otherwise. */
  quoteMark: number;
}

export interface LineContainers {
  line: Line;
  containers: LineContainer[];
  /** Line offset where the present containers end. */
  end: number;
  /** The text that starts a continuation line inside the same containers. */
  prefix: string;
}

/** The containers of a line, each present or absent, and its container prefix. */
export function lineContainers(state: EditorState, line: Line): LineContainers {
  const text = line.text;
  const out: LineContainer[] = [];
  let i = 0;
  let col = 0;
  let absent = false;
  let prefix = "";
  let prefixCol = 0;
  const pad = (to: number) => {
    while (prefixCol < to) {
      prefix += " ";
      prefixCol++;
    }
  };
  for (const node of containerNodes(state, line)) {
    const kind = node.name === "Blockquote" ? "quote" : "list";
    const mark = node.firstChild;
    const markerLine = kind === "list" && !!mark && mark.name === "ListMark" && mark.from >= line.from && mark.from <= line.to;
    if (!absent) {
      if (kind === "quote") {
        let j = i;
        let k = col;
        let blanks = 0;
        while (j < text.length && blanks < 3 && text[j] === " ") {
          k = advance(k, text[j++]);
          blanks++;
        }
        if (text[j] === ">") {
          const quoteMark = j;
          k = advance(k, text[j++]);
          if (isBlank(text[j])) k = advance(k, text[j++]);
          let own = text.slice(i, j);
          if (!isBlank(own[own.length - 1])) own += " ";
          prefix += own;
          prefixCol = columnAfter(own, prefixCol);
          out.push({ node, kind, present: true, markerLine: false, from: i, to: j, quoteMark });
          i = j;
          col = k;
          continue;
        }
        absent = true;
      } else if (!mark || mark.name !== "ListMark") {
        absent = true;
      } else {
        const content = itemContentColumn(state, node);
        if (markerLine) {
          const at = mark.from - line.from;
          if (text.slice(i, at).trim() === "") {
            const start = i;
            for (let j = i; j < at; j++) col = advance(col, text[j]);
            i = mark.to - line.from;
            for (let j = at; j < i; j++) col = advance(col, text[j]);
            while (i < text.length && col < content && isBlank(text[i])) col = advance(col, text[i++]);
            for (const ch of text.slice(start, i)) {
              prefix += isBlank(ch) ? ch : " ";
              prefixCol = advance(prefixCol, isBlank(ch) ? ch : " ");
            }
            out.push({ node, kind, present: true, markerLine, from: start, to: i, quoteMark: -1 });
            continue;
          }
          absent = true;
        } else {
          const start = i;
          let j = i;
          let k = col;
          while (j < text.length && k < content && isBlank(text[j])) k = advance(k, text[j++]);
          if (k >= content || j >= text.length) {
            i = j;
            col = k;
            const own = text.slice(start, i);
            prefix += own;
            prefixCol = columnAfter(own, prefixCol);
            pad(content);
            out.push({ node, kind, present: true, markerLine, from: start, to: i, quoteMark: -1 });
            continue;
          }
          absent = true;
        }
      }
    }
    // Absent from here on: a quote gives "> ", a list the blanks up to its content column.
    if (kind === "quote") {
      prefix += "> ";
      prefixCol += 2;
    } else {
      pad(mark && mark.name === "ListMark" ? itemContentColumn(state, node) : prefixCol);
    }
    out.push({ node, kind, present: false, markerLine, from: i, to: i, quoteMark: -1 });
  }
  return { line, containers: out, end: i, prefix };
}
