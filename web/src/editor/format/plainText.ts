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

/** Collects the replacements of the elements overlapping `from`..`to`. */
function collect(state: EditorState, tree: Tree, from: number, to: number, out: Replacement[]): void {
  const doc = state.doc;
  const spaceAfter = (pos: number) => (doc.sliceString(pos, pos + 1) === " " ? pos + 1 : pos);
  const drop = (a: number, b: number) => {
    if (b > a) out.push({ from: a, to: b, text: "" });
  };
  tree.iterate({
    from,
    to,
    enter(ref: SyntaxNodeRef) {
      if (ref.to <= from && ref.from < from) return false;
      switch (ref.name) {
        case "EmphasisMark":
        case "CodeMark":
        case "StrikethroughMark":
        case "LinkMark":
          drop(ref.from, ref.to);
          return;
        case "HeaderMark":
        case "QuoteMark":
          drop(ref.from, spaceAfter(ref.to));
          return;
        case "HorizontalRule":
          drop(ref.from, ref.to);
          return false;
        case "ListMark": {
          const list = ref.node.parent?.parent;
          if (list?.name === "BulletList") out.push({ from: ref.from, to: ref.to, text: "•" });
          return;
        }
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
          const node = ref.node;
          const { close, open, url } = linkMarks(state, node);
          if (close && open && close.from === node.from + 1 && open.from === close.to) {
            const href = url ? doc.sliceString(url.from, url.to).trim() : "";
            out.push({ from: node.from, to: node.to, text: shortenUrl(href) });
            return false;
          }
          // The URL, the title or the reference label go; the text stays with its own marks.
          if (close) out.push({ from: close.from, to: node.to, text: "" });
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
          if (ref.from < from || ref.to > to) return;
          const t = parseTableNode(doc, ref.from, ref.to);
          if (!t) return;
          const n = normalise(t);
          const cell = (c: { from: number; to: number }) => build(state, tree, c.from, c.to);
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
    },
  });
}

/** The plain text of `from`..`to` with the replacements in place. */
function build(state: EditorState, tree: Tree, from: number, to: number): string {
  const reps: Replacement[] = [];
  collect(state, tree, from, to, reps);
  reps.sort((a, b) => a.from - b.from || b.to - a.to);
  const src = state.doc.sliceString(from, to);
  let out = "";
  let pos = from;
  let prevEnd = -1;
  for (const r of reps) {
    if (r.to <= prevEnd) continue;
    if (r.to <= from || r.from >= to) continue;
    const a = Math.max(r.from, pos);
    const b = Math.min(r.to, to);
    if (b < a) continue;
    out += src.slice(pos - from, a - from) + r.text;
    pos = b;
    prevEnd = r.to;
  }
  return out + src.slice(pos - from);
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
