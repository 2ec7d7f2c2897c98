// The rendered grid of a table: one DOM row per parsed row, header cells as header elements, each
// cell's text rendered as inline Markdown (built as DOM nodes, never from HTML strings). A source
// that no longer parses shows as one cell holding the raw text.

import { EditorView, WidgetType } from "@codemirror/view";
import { parser as baseParser } from "@lezer/markdown";
import type { SyntaxNode } from "@lezer/common";
import { strikethrough } from "../live/strikethrough";
import { mathParser } from "../math/syntax";
import { inlineMathElement } from "../math/render";
import { mathReady } from "../math/converter";
import { parseImageLabel } from "../live/labels";
import { ImageWidget, setTableImageLookup } from "../live/widgets";
import { parseTable, type Align } from "./model";
import { CellEditor, activeCellEditor, openCell, tableAt, type Caret, type CellEditorState } from "./cellEditor";

const cellParser = baseParser.configure([strikethrough, mathParser]);

/** Renders a cell's Markdown: inline content when it is a single paragraph, else plain text. */
export function renderCell(text: string, resolveImage: (ref: string) => string | null, view?: EditorView): Node[] {
  // Text without any markup character needs no parse.
  if (!/[\\`*_~[\]!<&$]/.test(text)) return text === "" ? [] : [document.createTextNode(text)];
  const tree = cellParser.parse(text);
  const top = tree.topNode;
  const para = top.firstChild;
  if (!para || para.name !== "Paragraph" || para.nextSibling || para.from !== 0 && text.slice(0, para.from).trim() !== "") {
    return text === "" ? [] : [document.createTextNode(text)];
  }
  const walk = (node: SyntaxNode, from: number, to: number): Node[] => {
    const out: Node[] = [];
    let pos = from;
    const gap = (upTo: number) => {
      if (upTo > pos) out.push(document.createTextNode(text.slice(pos, upTo)));
    };
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.from < pos) continue;
      gap(c.from);
      out.push(...inline(c));
      pos = c.to;
    }
    gap(to);
    return out;
  };
  const inner = (node: SyntaxNode, markName: string): Node[] => {
    const marks: SyntaxNode[] = [];
    for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === markName) marks.push(c);
    const a = marks.length > 0 ? marks[0].to : node.from;
    const b = marks.length > 1 ? marks[marks.length - 1].from : node.to;
    const out: Node[] = [];
    let pos = a;
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.name === markName || c.from < a || c.to > b) continue;
      if (c.from > pos) out.push(document.createTextNode(text.slice(pos, c.from)));
      out.push(...inline(c));
      pos = c.to;
    }
    if (b > pos) out.push(document.createTextNode(text.slice(pos, b)));
    return out;
  };
  const wrap = (tag: string, cls: string | null, kids: Node[]) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    e.append(...kids);
    return [e];
  };
  const inline = (node: SyntaxNode): Node[] => {
    switch (node.name) {
      case "Escape":
        return [document.createTextNode(text.slice(node.from + 1, node.to))];
      case "InlineCode":
        return wrap("code", "tw-inline-code", inner(node, "CodeMark"));
      case "InlineMath":
        return [inlineMathElement(text.slice(node.from, node.to))];
      case "StrongEmphasis":
        return wrap("strong", null, inner(node, "EmphasisMark"));
      case "Emphasis":
        return wrap("em", null, inner(node, "EmphasisMark"));
      case "Strikethrough":
        return wrap("s", null, inner(node, "StrikethroughMark"));
      case "Link": {
        const url = node.getChild("URL");
        const href = url ? text.slice(url.from, url.to) : "";
        const close = node.getChildren("LinkMark").find((m) => text.slice(m.from, m.to) === "]");
        const label = close ? text.slice(node.from + 1, close.from) : "";
        const span = document.createElement("span");
        span.className = "tw-link";
        if (href) span.setAttribute("data-tw-href", href);
        if (label.trim() === "") span.textContent = href;
        else span.append(...walk(node, node.from + 1, close!.from).filter((n) => !(n.nodeType === 3 && n.textContent === "[")));
        return [span];
      }
      case "Image": {
        const url = node.getChild("URL");
        const ref = url ? text.slice(url.from, url.to).trim() : "";
        const close = node.getChildren("LinkMark").find((m) => text.slice(m.from, m.to) === "]");
        const resolved = ref ? resolveImage(ref) : null;
        if (!resolved || !close || !view) return [document.createTextNode(text.slice(node.from, node.to))];
        const label = parseImageLabel(text.slice(node.from + 2, close.from));
        return [new ImageWidget(resolved, label.alt, ref, label.width, label.height, !view.state.readOnly).toDOM(view)];
      }
      default:
        return [document.createTextNode(text.slice(node.from, node.to))];
    }
  };
  return walk(para, para.from, para.to);
}

const ALIGN_CSS: Record<Align, string> = { left: "left", center: "center", right: "right", none: "" };

/** What a drawn table keeps: its widget and the cell editor drawn in it. */
const drawn = new WeakMap<HTMLElement, { widget: TableWidget; cell: CellEditor | null }>();

export class TableWidget extends WidgetType {
  constructor(
    readonly source: string,
    readonly firstPrefix: number,
    readonly resolveImage: (ref: string) => string | null,
    /** The cell editor's state when it is open on this table. */
    readonly editing: CellEditorState | null = null,
    /** The selection covers the whole table. */
    readonly covered: boolean = false,
    /** The inset layout of the table's first line inside a quote or list ("" outside). */
    readonly inset: string = "",
  ) {
    super();
  }
  private sameEditing(o: TableWidget): boolean {
    const a = this.editing;
    const b = o.editing;
    if (!a || !b) return a === b;
    return a.tableFrom === b.tableFrom && a.row === b.row && a.col === b.col && a.epoch === b.epoch;
  }
  /** Whether math could be rendered when drawn: the grid is drawn again once the converter has loaded. */
  readonly math = mathReady();
  eq(o: TableWidget) {
    return o.math === this.math && o.source === this.source && o.firstPrefix === this.firstPrefix && o.resolveImage === this.resolveImage && o.covered === this.covered && o.inset === this.inset && this.sameEditing(o);
  }
  /** While the cell editor stays in the same cell, only its own text changed: the grid stays. */
  updateDOM(dom: HTMLElement): boolean {
    const d = drawn.get(dom);
    if (!d || !this.editing || !d.widget.sameEditing(this) || d.widget.firstPrefix !== this.firstPrefix || d.widget.resolveImage !== this.resolveImage) return false;
    if (d.widget.covered !== this.covered || d.widget.inset !== this.inset || d.widget.math !== this.math) return false;
    drawn.set(dom, { widget: this, cell: d.cell });
    return true;
  }
  destroy(dom: HTMLElement) {
    drawn.get(dom)?.cell?.destroy();
    drawn.delete(dom);
  }
  toDOM(view: EditorView) {
    const wrap = document.createElement("div");
    wrap.className = "tw-table-wrap tw-select-host";
    wrap.setAttribute("data-tw-block", "table");
    wrap.setAttribute("data-tw-block-mode", "B");
    wrap.setAttribute("data-tw-prefix", String(this.firstPrefix));
    if (this.covered) wrap.setAttribute("data-tw-covered", "");
    if (this.inset) {
      wrap.classList.add("tw-inset");
      wrap.setAttribute("style", this.inset);
    }
    const table = document.createElement("table");
    table.className = "tw-table";
    const t = parseTable(this.source, 0, this.firstPrefix);
    let cellEditor: CellEditor | null = null;
    if (!t) {
      const row = table.insertRow();
      const cell = row.insertCell();
      cell.className = "tw-table-cell tw-table-raw";
      cell.textContent = this.source;
    } else {
      const cols = Math.max(t.aligns.length, ...t.rows.map((r) => r.cells.length));
      const ed = this.editing && !view.state.readOnly ? this.editing : null;
      t.rows.forEach((r, ri) => {
        const tr = document.createElement("tr");
        for (let ci = 0; ci < cols; ci++) {
          const cell = document.createElement(ri === 0 ? "th" : "td");
          cell.className = "tw-table-cell";
          cell.setAttribute("data-row", String(ri));
          cell.setAttribute("data-col", String(ci));
          const align = ALIGN_CSS[t.aligns[ci] ?? "none"];
          if (align) cell.style.textAlign = align;
          const c = r.cells[ci];
          if (ed && ed.row === ri && ed.col === ci && c) {
            cell.classList.add("tw-table-cell-editing");
            // Drawn again over an editor on the same cell (an outside change): keep its caret.
            const prev = activeCellEditor(view);
            const carry = prev && prev.sameCell(ed) ? prev : null;
            cellEditor = new CellEditor(view, ed, cell, carry ? carry.caretOffset : ed.caret, true);
          } else if (c) cell.append(...renderCell(c.text, this.resolveImage, view));
          tr.append(cell);
        }
        if (ri === 0) {
          const head = document.createElement("thead");
          head.append(tr);
          table.append(head);
        } else {
          let body = table.tBodies[0];
          if (!body) table.append((body = document.createElement("tbody")));
          body.append(tr);
        }
      });
    }
    wrap.append(table);
    drawn.set(wrap, { widget: this, cell: cellEditor });
    wrap.addEventListener("mousedown", (e) => {
      if (e.button !== 0) return;
      const target = e.target as HTMLElement;
      if (target.closest(".tw-image-handle")) return;
      if ((e.ctrlKey || e.metaKey) && target.closest("[data-tw-href]")) {
        // Opening links is the link feature's; the press only keeps the editor where it is.
        e.preventDefault();
        return;
      }
      if (view.state.readOnly) return;
      if (target.closest(".tw-cell-editor")) return;
      const cell = target.closest(".tw-table-cell") as HTMLElement | null;
      if (!cell || cell.dataset.row === undefined) return;
      e.preventDefault();
      enterCell(view, wrap, this.firstPrefix, Number(cell.dataset.row), Number(cell.dataset.col), "end");
    });
    return wrap;
  }
  ignoreEvent() {
    return true;
  }
}

/**
 * Opens the cell editor on a cell of the table drawn by `wrap` (its place found at event time; the
 * table starts `firstPrefix` characters into its first line).
 */
export function enterCell(view: EditorView, wrap: HTMLElement, firstPrefix: number, row: number, col: number, caret: Caret): boolean {
  let pos: number;
  try {
    pos = view.posAtDOM(wrap);
  } catch {
    return false;
  }
  return openCell(view, pos + firstPrefix, row, col, caret);
}

setTableImageLookup((view, frame) => {
  const cellEl = frame.closest(".tw-table-cell") as HTMLElement | null;
  const wrap = frame.closest(".tw-table-wrap") as HTMLElement | null;
  if (!cellEl || !wrap || cellEl.dataset.row === undefined) return null;
  let pos: number;
  try {
    pos = view.posAtDOM(wrap);
  } catch {
    return null;
  }
  const t = tableAt(view.state.doc, pos + Number(wrap.dataset.twPrefix ?? "0"));
  const c = t?.rows[Number(cellEl.dataset.row)]?.cells[Number(cellEl.dataset.col)];
  if (!c) return null;
  const index = [...cellEl.querySelectorAll(".tw-image-frame")].indexOf(frame);
  return index < 0 ? null : { text: c.text, from: c.from, index };
});
