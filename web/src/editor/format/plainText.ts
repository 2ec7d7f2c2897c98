// Copying as plain text: the selected Markdown with its markup taken away as the rendered view
// shows it. Marks disappear, links keep their text, images their alternative text, bullets become
// "•", tasks a ballot box, math its TeX, front matter one line of properties, a callout's marker
// its title, and a table lying wholly inside the selection is re-aligned with its cells converted.
// The parse gets a time budget; what it did not reach is copied as Markdown source.

import type { EditorState } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import type { SyntaxNode, SyntaxNodeRef, Tree } from "@lezer/common";
import { shortenUrl, parseImageLabel } from "../live/labels";
import { parseTableNode } from "../tables/editing";
import { formatTable, normalise } from "../tables/model";
import { frontMatterLine } from "./frontMatter";
import type { CopyRange } from "./ranges";

export const PLAIN_PARSE_BUDGET_MS = 500;

interface Replacement {
  from: number;
  to: number;
  text: string;
}

const CALLOUT = /^(\s{0,3}>[ \t]?)(\[!(note|tip|important|warning|caution)\][-+]?)\s*$/i;
const TASK_DONE = /x/i;

const calloutTitle = (type: string) => type[0].toUpperCase() + type.slice(1).toLowerCase();

function markOf(node: SyntaxNode, text: string): SyntaxNode | null {
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === "LinkMark" && c.to - c.from === text.length) {
    return c;
  }
  return null;
}

/** The "]" and "(" marks of a link or image. */
function linkMarks(state: EditorState, node: SyntaxNode) {
  let close: SyntaxNode | null = null;
  let open: SyntaxNode | null = null;
  let url: SyntaxNode | null = null;
  for (let c = node.firstChild; c; c = c.nextSibling) {
    if (c.name === "LinkMark") {
      const t = state.doc.sliceString(c.from, c.to);
      if (t === "]" && !close) close = c;
      else if (t === "(" && !open) open = c;
    } else if (c.name === "URL" && !url) url = c;
  }
  return { close, open, url };
}

/** The offsets inside a math element where its TeX source starts and ends. */
function texBounds(text: string): [number, number] {
  let a = 0;
  let b = text.length;
  while (a < b && /\s/.test(text[a])) a++;
  while (a < b && text[a] === "$") a++;
  while (a < b && /\s/.test(text[a])) a++;
  while (b > a && /\s/.test(text[b - 1])) b--;
  while (b > a && text[b - 1] === "$") b--;
  while (b > a && /\s/.test(text[b - 1])) b--;
  return [a, b];
}

interface Visitor {
  enter(ref: SyntaxNodeRef): boolean | void;
  leave(ref: SyntaxNodeRef): void;
}

/**
 * The visitor that collects the replacements of the elements overlapping `from`..`to`; `tables`
 * false inside a table, whose cells are converted on their own. Characters are read from `src`
 * (the text of `from`..`to`) where it reaches.
 */
function collector(state: EditorState, from: number, to: number, src: string, out: Replacement[], tables: boolean): Visitor {
  const doc = state.doc;
  const char = (pos: number) => (pos >= from && pos < to ? src[pos - from] : doc.sliceString(pos, pos + 1));
  const spaceAfter = (pos: number) => (char(pos) === " " ? pos + 1 : pos);
  const drop = (a: number, b: number) => {
    if (b > a) out.push({ from: a, to: b, text: "" });
  };
  // The lists around the walk (true for a bullet list) and the link being walked.
  const lists: boolean[] = [];
  let link: { to: number; closed: boolean } | null = null;
  const enter = (ref: SyntaxNodeRef): boolean | void => {
    if (ref.to <= from && ref.from < from) return false;
    switch (ref.name) {
      case "EmphasisMark":
      case "CodeMark":
      case "StrikethroughMark":
        drop(ref.from, ref.to);
        return;
      case "LinkMark":
        if (link && ref.from < link.to) {
          // In a link the URL, the title or the reference label go from its "]" on; its text stays.
          if (link.closed) return;
          if (char(ref.from) === "]") {
            link.closed = true;
            out.push({ from: ref.from, to: link.to, text: "" });
            return;
          }
        }
        drop(ref.from, ref.to);
        return;
      case "HeaderMark":
      case "QuoteMark":
        drop(ref.from, spaceAfter(ref.to));
        return;
      case "HorizontalRule":
        drop(ref.from, ref.to);
        return false;
      case "BulletList":
      case "OrderedList":
        lists.push(ref.name === "BulletList");
        return;
      case "ListMark":
        if (lists[lists.length - 1]) out.push({ from: ref.from, to: ref.to, text: "•" });
        return;
      case "TaskMarker": {
        const end = spaceAfter(ref.to);
        const box = TASK_DONE.test(doc.sliceString(ref.from, ref.to)) ? "☑" : "☐";
        out.push({ from: ref.from, to: end, text: end > ref.to ? box + " " : box });
        return;
      }
      case "InlineMath":
      case "BlockMath": {
        const [a, b] = texBounds(doc.sliceString(ref.from, ref.to));
        drop(ref.from, ref.from + a);
        drop(ref.from + b, ref.to);
        return false;
      }
      case "Frontmatter": {
        const line = frontMatterLine(doc.sliceString(ref.from, ref.to).replace(/\n$/, ""));
        out.push({ from: ref.from, to: ref.to, text: line ?? doc.sliceString(ref.from, ref.to) });
        return false;
      }
      case "Link": {
        if (char(ref.from + 1) === "]" && char(ref.from + 2) === "(") {
          // A link without text shows its shortened URL.
          const { url } = linkMarks(state, ref.node);
          const href = url ? doc.sliceString(url.from, url.to).trim() : "";
          out.push({ from: ref.from, to: ref.to, text: shortenUrl(href) });
          return false;
        }
        link = { to: ref.to, closed: false };
        return;
      }
      case "Image": {
        const node = ref.node;
        const { close } = linkMarks(state, node);
        const start = markOf(node, "![");
        if (!close || !start) return false;
        const alt = parseImageLabel(doc.sliceString(start.to, close.from)).alt;
        out.push({ from: node.from, to: node.to, text: alt });
        return false;
      }
      case "Blockquote": {
        const first = doc.lineAt(ref.from);
        const m = CALLOUT.exec(first.text);
        if (m) {
          const at = first.from + m[1].length;
          out.push({ from: at, to: at + m[2].length, text: calloutTitle(m[3]) });
        }
        return;
      }
      case "Table": {
        if (!tables || ref.from < from || ref.to > to) return;
        const t = parseTableNode(doc, ref.from, ref.to);
        if (!t) return;
        // The table's own elements, collected once over its subtree, then given to each cell.
        const inner: Replacement[] = [];
        const v = collector(state, ref.from, ref.to, src.slice(ref.from - from, ref.to - from), inner, false);
        ref.node.cursor().iterate(v.enter, v.leave);
        sortReplacements(inner);
        const cell = (c: { from: number; to: number }) =>
          applyReplacements(state, inner.filter((r) => r.to > c.from && r.from < c.to), c.from, c.to);
        const n = normalise(t);
        const rows = t.rows.map((r) => r.cells.map(cell));
        const width = n.header.length;
        const pad = (cells: string[]) => [...cells, ...Array<string>(Math.max(0, width - cells.length)).fill("")];
        const formatted = formatTable({ header: pad(rows[0]), aligns: n.aligns, body: rows.slice(1).map(pad) });
        // Inside a quote or a list the lines keep the container's indentation, not its marks.
        const indent = t.prefix.replace(/>[ \t]?/g, "");
        out.push({ from: t.from, to: t.to, text: indent === "" ? formatted : formatted.split("\n").join("\n" + indent) });
        return false;
      }
    }
  };
  const leave = (ref: SyntaxNodeRef): void => {
    const name = ref.name;
    if (name === "BulletList" || name === "OrderedList") lists.pop();
    else if (name === "Link") link = null;
  };
  return { enter, leave };
}

function sortReplacements(reps: Replacement[]): void {
  reps.sort((a, b) => a.from - b.from || b.to - a.to);
}

/**
 * The text of `from`..`to` with the replacements (sorted) in place, each clamped to the range; one
 * that ends at or before the end of the previous one is skipped.
 */
function applyReplacements(state: EditorState, reps: readonly Replacement[], from: number, to: number, src = state.doc.sliceString(from, to)): string {
  const out: string[] = [];
  let pos = from;
  let prevEnd = -1;
  for (const r of reps) {
    if (r.to <= prevEnd) continue;
    if (r.to <= from || r.from >= to) continue;
    const a = Math.max(r.from, pos);
    const b = Math.min(r.to, to);
    if (b < a) continue;
    out.push(src.slice(pos - from, a - from), r.text);
    pos = b;
    prevEnd = r.to;
  }
  out.push(src.slice(pos - from));
  return out.join("");
}

/** The plain text of `from`..`to`. */
function build(state: EditorState, tree: Tree, from: number, to: number): string {
  const reps: Replacement[] = [];
  const src = state.doc.sliceString(from, to);
  const v = collector(state, from, to, src, reps, true);
  tree.iterate({ from, to, enter: v.enter, leave: v.leave });
  sortReplacements(reps);
  return applyReplacements(state, reps, from, to, src);
}

export interface PlainCopy {
  text: string;
  /** False when some range's end was beyond what the parse reached in time. */
  complete: boolean;
}

/**
 * The plain text of the ranges, joined with "\n". The parse may spend `budgetMs` in all; what lies
 * beyond its reach is copied as Markdown source.
 */
export function plainTextOf(state: EditorState, ranges: readonly CopyRange[], budgetMs = PLAIN_PARSE_BUDGET_MS): PlainCopy {
  const deadline = performance.now() + budgetMs;
  let complete = true;
  const parts: string[] = [];
  for (const r of ranges) {
    const left = Math.max(0, deadline - performance.now());
    const parsed = ensureSyntaxTree(state, r.to, left);
    const tree = parsed ?? syntaxTree(state);
    if (!parsed && tree.length < r.to) complete = false;
    parts.push(build(state, tree, r.from, r.to));
  }
  return { text: parts.join("\n"), complete };
}
