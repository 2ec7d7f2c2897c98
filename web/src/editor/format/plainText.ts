// Copying as plain text: the selected Markdown with its markup taken away as the rendered view
// shows it. Marks disappear, links keep their text, images their alternative text, bullets become
// "•", tasks a ballot box, math its TeX, front matter one line of properties, a callout's marker
// its title, and a table lying wholly inside the selection is re-aligned with its cells converted.
// The parse gets a time budget; what it did not reach is copied as Markdown source.

import type { EditorState } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import type { SyntaxNodeRef, Tree } from "@lezer/common";
import { shortenUrl, parseImageLabel } from "../live/labels";
import { parseTableNode } from "../tables/editing";
import { formatTable, normalise, type ParsedTable } from "../tables/model";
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

/** The offsets inside a math element where its TeX source starts and ends. */
function texBounds(text: string): [number, number] {
  const blank = (i: number) => {
    const c = text.charCodeAt(i);
    return c === 32 || (c >= 9 && c <= 13) || (c > 127 && /\s/.test(text[i]));
  };
  let a = 0;
  let b = text.length;
  while (a < b && blank(a)) a++;
  while (a < b && text.charCodeAt(a) === 36) a++;
  while (a < b && blank(a)) a++;
  while (b > a && blank(b - 1)) b--;
  while (b > a && text.charCodeAt(b - 1) === 36) b--;
  while (b > a && blank(b - 1)) b--;
  return [a, b];
}

interface Visitor {
  enter(ref: SyntaxNodeRef): boolean | void;
  leave(ref: SyntaxNodeRef): void;
}

/**
 * The visitor that gives `main` the replacements of the elements overlapping `from`..`to`, in
 * document order. Characters are read from `src` (the text of `from`..`to`) where it reaches.
 */
function collector(state: EditorState, from: number, to: number, src: string, main: Emit): Visitor {
  const doc = state.doc;
  const char = (pos: number) => (pos >= from && pos < to ? src[pos - from] : doc.sliceString(pos, pos + 1));
  const spaceAfter = (pos: number) => (char(pos) === " " ? pos + 1 : pos);
  // Inside a table wholly in the range, its elements are gathered for its cells.
  let emit = main;
  let table: { t: ParsedTable; sink: ListSink } | null = null;
  const drop = (a: number, b: number) => {
    if (b > a) emit.put(a, b, "");
  };
  const text = (a: number, b: number) => (a >= from && b <= to ? src.slice(a - from, b - from) : doc.sliceString(a, b));
  // The lists around the walk (true for a bullet list), and the link or image being walked: a
  // link keeps its text, an image gives its label, a link without text its shortened URL.
  const lists: boolean[] = [];
  type LinkWalk = { kind: "link" | "image" | "empty"; from: number; to: number; done: boolean };
  let link: LinkWalk | null = null;
  // An image inside a link's text: the link's walk resumes after it.
  const outer: (LinkWalk | null)[] = [];
  const enter = (ref: SyntaxNodeRef): boolean | void => {
    if (ref.to <= from && ref.from < from) return false;
    const name = ref.name;
    if (link && link.kind !== "link") {
      if (link.done) return false;
      if (link.kind === "image" ? name === "LinkMark" && char(ref.from) === "]" : name === "URL") {
        link.done = true;
        const label = link.kind === "image" ? parseImageLabel(text(link.from + 2, ref.from)).alt : shortenUrl(text(ref.from, ref.to).trim());
        emit.put(link.from, link.to, label);
      }
      return false;
    }
    switch (name) {
      case "EmphasisMark":
      case "CodeMark":
      case "StrikethroughMark":
        drop(ref.from, ref.to);
        return;
      case "LinkMark":
        if (link) {
          // In a link the URL, the title or the reference label go from its "]" on.
          if (link.done) return;
          if (char(ref.from) === "]") {
            link.done = true;
            emit.put(ref.from, link.to, "");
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
        lists.push(name === "BulletList");
        return;
      case "ListMark":
        if (lists[lists.length - 1]) emit.put(ref.from, ref.to, "•");
        return;
      case "TaskMarker": {
        const end = spaceAfter(ref.to);
        const box = TASK_DONE.test(text(ref.from, ref.to)) ? "☑" : "☐";
        emit.put(ref.from, end, end > ref.to ? box + " " : box);
        return;
      }
      case "InlineMath":
      case "BlockMath": {
        const [a, b] = texBounds(text(ref.from, ref.to));
        drop(ref.from, ref.from + a);
        drop(ref.from + b, ref.to);
        return false;
      }
      case "Frontmatter": {
        const line = frontMatterLine(doc.sliceString(ref.from, ref.to).replace(/\n$/, ""));
        emit.put(ref.from, ref.to, line ?? doc.sliceString(ref.from, ref.to));
        return false;
      }
      case "Link":
        outer.push(link);
        link = { kind: char(ref.from + 1) === "]" && char(ref.from + 2) === "(" ? "empty" : "link", from: ref.from, to: ref.to, done: false };
        return;
      case "Image":
        outer.push(link);
        link = { kind: "image", from: ref.from, to: ref.to, done: false };
        return;
      case "Blockquote": {
        // Only a first line with "[!" can be a callout's.
        const head = ref.from >= from && ref.from < to ? src.slice(ref.from - from, ref.from - from + 12) : doc.sliceString(ref.from, ref.from + 12);
        if (!head.includes("[!")) return;
        const first = doc.lineAt(ref.from);
        const m = CALLOUT.exec(first.text);
        if (m) {
          const at = first.from + m[1].length;
          // Goes out after the quote mark that precedes it on the line.
          emit.later(at, at + m[2].length, calloutTitle(m[3]));
        }
        return;
      }
      case "Table": {
        if (table || ref.from < from || ref.to > to) return;
        const t = parseTableNode(doc, ref.from, ref.to);
        if (!t) return;
        table = { t, sink: new ListSink() };
        emit = new Emit(table.sink);
        return;
      }
    }
  };
  /** A table's text, re-aligned with each cell converted. */
  const tableText = (t: ParsedTable, inner: readonly Replacement[]): string => {
    const cell = (c: { from: number; to: number }) => {
      const b = new TextBuilder(text(c.from, c.to), c.from, c.to);
      for (const r of inner) if (r.to > c.from && r.from < c.to) b.put(r.from, r.to, r.text);
      return b.finish();
    };
    const n = normalise(t);
    const rows = t.rows.map((r) => r.cells.map(cell));
    const width = n.header.length;
    const pad = (cells: string[]) => [...cells, ...Array<string>(Math.max(0, width - cells.length)).fill("")];
    const formatted = formatTable({ header: pad(rows[0]), aligns: n.aligns, body: rows.slice(1).map(pad) });
    // Inside a quote or a list the lines keep the container's indentation, not its marks.
    const indent = t.prefix.replace(/>[ \t]?/g, "");
    return indent === "" ? formatted : formatted.split("\n").join("\n" + indent);
  };
  const leave = (ref: SyntaxNodeRef): void => {
    const name = ref.name;
    if (name === "BulletList" || name === "OrderedList") lists.pop();
    else if (name === "Table" && table) {
      emit.flush();
      const { t, sink } = table;
      table = null;
      emit = main;
      emit.put(t.from, t.to, tableText(t, sink.list));
    } else if (name === "Link" || name === "Image") {
      if (link && link.kind === "empty" && !link.done) emit.put(link.from, link.to, shortenUrl(""));
      link = outer.pop() ?? null;
    }
  };
  return { enter, leave };
}

/**
 * The text of `from`..`to` built from its source with replacements given in order of their
 * starts, each clamped to the range; one that ends at or before the end of the previous one is
 * skipped.
 */
class TextBuilder implements Sink {
  private readonly parts: string[] = [];
  private pos: number;
  private prevEnd = -1;
  constructor(
    private readonly src: string,
    private readonly from: number,
    private readonly to: number,
  ) {
    this.pos = from;
  }

  put(from: number, to: number, text: string): void {
    if (to <= this.prevEnd || to <= this.from || from >= this.to) return;
    const a = Math.max(from, this.pos);
    const b = Math.min(to, this.to);
    if (b < a) return;
    if (a > this.pos) this.parts.push(this.src.slice(this.pos - this.from, a - this.from));
    if (text !== "") this.parts.push(text);
    this.pos = b;
    this.prevEnd = to;
  }

  finish(): string {
    this.parts.push(this.src.slice(this.pos - this.from));
    return this.parts.join("");
  }
}

interface Sink {
  put(from: number, to: number, text: string): void;
}

class ListSink implements Sink {
  readonly list: Replacement[] = [];
  put(from: number, to: number, text: string): void {
    this.list.push({ from, to, text });
  }
}

/**
 * Replacements come from the walk in document order, except a callout's marker, seen on entering
 * the quote before the quote's own mark: it waits until something starting at or after it comes.
 */
class Emit {
  private held: Replacement | null = null;
  constructor(private readonly sink: Sink) {}

  put(from: number, to: number, text: string): void {
    const held = this.held;
    if (held && held.from <= from) {
      this.held = null;
      this.sink.put(held.from, held.to, held.text);
    }
    this.sink.put(from, to, text);
  }

  later(from: number, to: number, text: string): void {
    this.flush();
    this.held = { from, to, text };
  }

  flush(): void {
    const held = this.held;
    this.held = null;
    if (held) this.sink.put(held.from, held.to, held.text);
  }
}

/** The plain text of `from`..`to`. */
function build(state: EditorState, tree: Tree, from: number, to: number): string {
  const src = state.doc.sliceString(from, to);
  const builder = new TextBuilder(src, from, to);
  const emit = new Emit(builder);
  const v = collector(state, from, to, src, emit);
  tree.iterate({ from, to, enter: v.enter, leave: v.leave });
  emit.flush();
  return builder.finish();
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
