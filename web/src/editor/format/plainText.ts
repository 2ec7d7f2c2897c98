// Copying as plain text: the selected Markdown with its markup taken away as the rendered view
// shows it. Marks disappear, links keep their text, images their alternative text, bullets become
// "•", tasks a ballot box, math its TeX, front matter one line of properties, a callout's marker
// its title, and a table lying wholly inside the selection is re-aligned with its cells converted.
// The parse gets a time budget; what it did not reach is copied as Markdown source.
//
// The copy of a whole long document has to stay close to the cost of parsing it, so the tree is
// walked once with a cursor, each node's role is looked up by its type id, characters are read as
// codes, and the result is gathered in short runs of pieces joined as they fill up.

import type { EditorState, Text } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { IterMode, type NodeType, type Tree, type TreeCursor } from "@lezer/common";
import { shortenUrl, parseImageLabel } from "../live/labels";
import { parseTableNode } from "../tables/editing";
import { formatTable, normalise, type ParsedTable } from "../tables/model";
import { frontMatterLine } from "./frontMatter";
import type { CopyRange } from "./ranges";

export const PLAIN_PARSE_BUDGET_MS = 500;

const CALLOUT = /^(\s{0,3}>[ \t]?)(\[!(note|tip|important|warning|caution)\][-+]?)\s*$/i;

const calloutTitle = (type: string) => type[0].toUpperCase() + type.slice(1).toLowerCase();

// What the walk does with a node, by its name.
const OTHER = 0;
const MARK = 1; // emphasis, code and strikethrough marks: removed
const LINK_MARK = 2;
const LINE_MARK = 3; // heading and quote marks: removed with one following space
const RULE = 4;
const BULLET_LIST = 5;
const ORDERED_LIST = 6;
const LIST_MARK = 7;
const TASK = 8;
const MATH = 9;
const FRONT_MATTER = 10;
const LINK = 11;
const IMAGE = 12;
const QUOTE = 13;
const TABLE = 14;
const URL_NODE = 15;

function roleOf(name: string): number {
  switch (name) {
    case "EmphasisMark":
    case "CodeMark":
    case "StrikethroughMark":
      return MARK;
    case "LinkMark":
      return LINK_MARK;
    case "HeaderMark":
    case "QuoteMark":
      return LINE_MARK;
    case "HorizontalRule":
      return RULE;
    case "BulletList":
      return BULLET_LIST;
    case "OrderedList":
      return ORDERED_LIST;
    case "ListMark":
      return LIST_MARK;
    case "TaskMarker":
      return TASK;
    case "InlineMath":
    case "BlockMath":
      return MATH;
    case "Frontmatter":
      return FRONT_MATTER;
    case "Link":
      return LINK;
    case "Image":
      return IMAGE;
    case "Blockquote":
      return QUOTE;
    case "Table":
      return TABLE;
    case "URL":
      return URL_NODE;
    default:
      return OTHER;
  }
}

// Roles by node type id. Ids are only unique within one parser's node set, so the type an entry
// was made for is kept beside it and a different type under the same id is looked up again.
const roleTypes: (NodeType | undefined)[] = [];
let roles = new Uint8Array(256);

function roleOfType(type: NodeType): number {
  const id = type.id;
  if (roleTypes[id] === type) return roles[id];
  if (id >= roles.length) {
    const grown = new Uint8Array(Math.max(id + 1, roles.length * 2));
    grown.set(roles);
    roles = grown;
  }
  roleTypes[id] = type;
  return (roles[id] = roleOf(type.name));
}

/** Whether a character code counts as a blank around math (as `\s` does). */
function isBlank(c: number): boolean {
  return c === 32 || (c >= 9 && c <= 13) || (c > 127 && /\s/.test(String.fromCharCode(c)));
}

interface Sink {
  put(from: number, to: number, text: string): void;
}

/** Pieces gathered before they are joined into one string: short-lived, cheap to collect. */
const RUN = 512;

/**
 * The text of `from`..`to` built from its source with replacements given in order of their
 * starts, each clamped to the range; one that ends at or before the end of the previous one is
 * skipped.
 */
class TextBuilder implements Sink {
  private parts: string[] = [];
  private readonly runs: string[] = [];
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
    const pos = this.pos;
    const a = from > pos ? from : pos;
    const b = to < this.to ? to : this.to;
    if (b < a) return;
    const parts = this.parts;
    if (a > pos) parts.push(this.src.slice(pos - this.from, a - this.from));
    if (text !== "") parts.push(text);
    this.pos = b;
    this.prevEnd = to;
    if (parts.length >= RUN) {
      this.runs.push(parts.join(""));
      this.parts = [];
    }
  }

  finish(): string {
    this.parts.push(this.src.slice(this.pos - this.from));
    this.runs.push(this.parts.join(""));
    this.parts = [];
    return this.runs.length === 1 ? this.runs[0] : this.runs.join("");
  }
}

/** Replacements kept in order, as numbers and texts in parallel. */
class ListSink implements Sink {
  readonly froms: number[] = [];
  readonly tos: number[] = [];
  readonly texts: string[] = [];
  put(from: number, to: number, text: string): void {
    this.froms.push(from);
    this.tos.push(to);
    this.texts.push(text);
  }
}

/**
 * Replacements come from the walk in document order, except a callout's marker, seen on entering
 * the quote before the quote's own mark: it waits until something starting at or after it comes.
 */
class Emit {
  private heldFrom = -1;
  private heldTo = 0;
  private heldText = "";
  constructor(readonly sink: Sink) {}

  put(from: number, to: number, text: string): void {
    if (this.heldFrom >= 0 && this.heldFrom <= from) this.flush();
    this.sink.put(from, to, text);
  }

  later(from: number, to: number, text: string): void {
    this.flush();
    this.heldFrom = from;
    this.heldTo = to;
    this.heldText = text;
  }

  flush(): void {
    const from = this.heldFrom;
    if (from < 0) return;
    this.heldFrom = -1;
    this.sink.put(from, this.heldTo, this.heldText);
  }
}

// A link or image being walked: a link keeps its text, an image gives its label, a link without
// text its shortened URL.
const WALK_LINK = 0;
const WALK_IMAGE = 1;
const WALK_EMPTY = 2;

/**
 * Walks the nodes of `tree` overlapping `from`..`to` once, in document order, and gives `main` the
 * replacements of their elements. Characters are read from `src` (the text of `from`..`to`) where
 * it reaches, else from the document.
 */
class Walk {
  private emit: Emit;
  // The lists around the walk: true for a bullet list.
  private readonly lists: boolean[] = [];
  // The link or image being walked, and those it lies in (an image inside a link's text: the
  // link's walk resumes after it). Depth 0 is none.
  private depth = 0;
  private readonly linkKind: number[] = [-1];
  private readonly linkFrom: number[] = [0];
  private readonly linkTo: number[] = [0];
  private readonly linkDone: boolean[] = [false];
  // Inside a table wholly in the range, its elements are gathered for its cells.
  private table: ParsedTable | null = null;
  private tableSink: ListSink | null = null;

  constructor(
    private readonly doc: Text,
    private readonly from: number,
    private readonly to: number,
    private readonly src: string,
    private readonly main: Emit,
  ) {
    this.emit = main;
  }

  private code(pos: number): number {
    return pos >= this.from && pos < this.to ? this.src.charCodeAt(pos - this.from) : this.doc.sliceString(pos, pos + 1).charCodeAt(0);
  }

  private text(a: number, b: number): string {
    return a >= this.from && b <= this.to ? this.src.slice(a - this.from, b - this.from) : this.doc.sliceString(a, b);
  }

  private spaceAfter(pos: number): number {
    return this.code(pos) === 32 ? pos + 1 : pos;
  }

  private drop(a: number, b: number): void {
    if (b > a) this.emit.put(a, b, "");
  }

  run(tree: Tree): void {
    const from = this.from;
    const to = this.to;
    // Mounted trees (code in a fenced block) are not Markdown and are left alone.
    const c = tree.cursor(IterMode.IgnoreMounts);
    for (;;) {
      let entered = false;
      if (c.from <= to && c.to >= from && this.enter(c, roleOfType(c.type))) {
        if (c.firstChild()) continue;
        entered = true;
      }
      for (;;) {
        if (entered) this.leave(roleOfType(c.type));
        if (c.nextSibling()) break;
        if (!c.parent()) return;
        entered = true;
      }
    }
  }

  /** False when the node's children are to be skipped. */
  private enter(c: TreeCursor, role: number): boolean {
    const nFrom = c.from;
    const nTo = c.to;
    if (nTo <= this.from && nFrom < this.from) return false;
    const d = this.depth;
    if (d > 0 && this.linkKind[d] !== WALK_LINK) {
      if (this.linkDone[d]) return false;
      const image = this.linkKind[d] === WALK_IMAGE;
      if (image ? role === LINK_MARK && this.code(nFrom) === 93 : role === URL_NODE) {
        this.linkDone[d] = true;
        const at = this.linkFrom[d];
        const label = image ? parseImageLabel(this.text(at + 2, nFrom)).alt : shortenUrl(this.text(nFrom, nTo).trim());
        this.emit.put(at, this.linkTo[d], label);
      }
      return false;
    }
    switch (role) {
      case MARK:
        this.drop(nFrom, nTo);
        return true;
      case LINK_MARK:
        if (d > 0) {
          // In a link the URL, the title or the reference label go from its "]" on.
          if (this.linkDone[d]) return true;
          if (this.code(nFrom) === 93) {
            this.linkDone[d] = true;
            this.emit.put(nFrom, this.linkTo[d], "");
            return true;
          }
        }
        this.drop(nFrom, nTo);
        return true;
      case LINE_MARK:
        this.drop(nFrom, this.spaceAfter(nTo));
        return true;
      case RULE:
        this.drop(nFrom, nTo);
        return false;
      case BULLET_LIST:
      case ORDERED_LIST:
        this.lists.push(role === BULLET_LIST);
        return true;
      case LIST_MARK:
        if (this.lists.length > 0 && this.lists[this.lists.length - 1]) this.emit.put(nFrom, nTo, "•");
        return true;
      case TASK: {
        const end = this.spaceAfter(nTo);
        // The marker is "[", one character and "]".
        const mid = this.code(nFrom + 1);
        const box = nTo - nFrom === 3 && (mid === 120 || mid === 88) ? "☑" : "☐";
        this.emit.put(nFrom, end, end > nTo ? box + " " : box);
        return true;
      }
      case MATH: {
        let a = nFrom;
        let b = nTo;
        while (a < b && isBlank(this.code(a))) a++;
        while (a < b && this.code(a) === 36) a++;
        while (a < b && isBlank(this.code(a))) a++;
        while (b > a && isBlank(this.code(b - 1))) b--;
        while (b > a && this.code(b - 1) === 36) b--;
        while (b > a && isBlank(this.code(b - 1))) b--;
        this.drop(nFrom, a);
        this.drop(b, nTo);
        return false;
      }
      case FRONT_MATTER: {
        const whole = this.doc.sliceString(nFrom, nTo);
        const line = frontMatterLine(whole.endsWith("\n") ? whole.slice(0, -1) : whole);
        this.emit.put(nFrom, nTo, line ?? whole);
        return false;
      }
      case LINK:
      case IMAGE: {
        const k = d + 1;
        this.linkKind[k] = role === IMAGE ? WALK_IMAGE : this.code(nFrom + 1) === 93 && this.code(nFrom + 2) === 40 ? WALK_EMPTY : WALK_LINK;
        this.linkFrom[k] = nFrom;
        this.linkTo[k] = nTo;
        this.linkDone[k] = false;
        this.depth = k;
        return true;
      }
      case QUOTE: {
        // Only a first line with "[!" can be a callout's.
        if (this.text(nFrom, Math.min(nFrom + 12, this.doc.length)).indexOf("[!") < 0) return true;
        const first = this.doc.lineAt(nFrom);
        const m = CALLOUT.exec(first.text);
        if (m) {
          const at = first.from + m[1].length;
          // Goes out after the quote mark that precedes it on the line.
          this.emit.later(at, at + m[2].length, calloutTitle(m[3]));
        }
        return true;
      }
      case TABLE: {
        if (this.table || nFrom < this.from || nTo > this.to) return true;
        const t = parseTableNode(this.doc, nFrom, nTo);
        if (!t) return true;
        this.table = t;
        this.tableSink = new ListSink();
        this.emit = new Emit(this.tableSink);
        return true;
      }
    }
    return true;
  }

  private leave(role: number): void {
    if (role === BULLET_LIST || role === ORDERED_LIST) this.lists.pop();
    else if (role === TABLE && this.table) {
      this.emit.flush();
      const t = this.table;
      const sink = this.tableSink!;
      this.table = null;
      this.tableSink = null;
      this.emit = this.main;
      this.emit.put(t.from, t.to, this.tableText(t, sink));
    } else if ((role === LINK || role === IMAGE) && this.depth > 0) {
      const d = this.depth;
      if (this.linkKind[d] === WALK_EMPTY && !this.linkDone[d]) this.emit.put(this.linkFrom[d], this.linkTo[d], shortenUrl(""));
      this.depth = d - 1;
    }
  }

  /** A table's text, re-aligned with each cell converted. */
  private tableText(t: ParsedTable, inner: ListSink): string {
    const { froms, tos, texts } = inner;
    // Cells come in document order and so do the replacements (by their starts): each cell takes
    // those that overlap it, looked for from the first that does not end before it.
    let first = 0;
    const cell = (c: { from: number; to: number }) => {
      while (first < froms.length && tos[first] <= c.from) first++;
      const b = new TextBuilder(this.text(c.from, c.to), c.from, c.to);
      for (let i = first; i < froms.length && froms[i] < c.to; i++) if (tos[i] > c.from) b.put(froms[i], tos[i], texts[i]);
      return b.finish();
    };
    const n = normalise(t);
    const rows = t.rows.map((r) => r.cells.map(cell));
    const width = n.header.length;
    const pad = (cells: string[]) => {
      while (cells.length < width) cells.push("");
      return cells;
    };
    const formatted = formatTable({ header: pad(rows[0]), aligns: n.aligns, body: rows.slice(1).map(pad) });
    // Inside a quote or a list the lines keep the container's indentation, not its marks.
    const indent = t.prefix.replace(/>[ \t]?/g, "");
    return indent === "" ? formatted : formatted.split("\n").join("\n" + indent);
  }
}

/** The plain text of `from`..`to`. */
function build(state: EditorState, tree: Tree, from: number, to: number): string {
  const src = state.doc.sliceString(from, to);
  const builder = new TextBuilder(src, from, to);
  const emit = new Emit(builder);
  new Walk(state.doc, from, to, src, emit).run(tree);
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
