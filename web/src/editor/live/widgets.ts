// The inline widgets of the live preview: link chips and empty-link labels, images with their resize
// handle, rules, bullets, task checkboxes, callout titles and the copy button of code blocks.
// Widgets that write find their place at event time and check the text there, so that an edit
// made meanwhile (by an agent, say) never makes them write at a stale offset.

import { EditorSelection, StateEffect } from "@codemirror/state";
import { EditorView, WidgetType } from "@codemirror/view";
import { translate } from "../../lib/i18n";
import { showNotice } from "../../lib/notices";
import { report } from "../../lib/native";
import { contentZoom } from "../../lib/theme";
import { resizedLabel } from "./labels";

/** Marks the link starting at a position as expanded (its full URL shown while touched). */
export const expandLink = StateEffect.define<number | null>();

/** The interface zoom changed: widgets sized by it are built again. */
export const zoomChanged = StateEffect.define<number>();

const SVG = "http://www.w3.org/2000/svg";

/** A small chain-link icon, drawn so that it needs no emoji font. */
function linkIcon(): SVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "tw-url-chip-icon");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "0.9em");
  svg.setAttribute("height", "0.9em");
  svg.setAttribute("aria-hidden", "true");
  for (const d of ["M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7", "M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7"]) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", "2");
    path.setAttribute("stroke-linecap", "round");
    svg.append(path);
  }
  return svg;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** The document position of a widget's DOM, or null when the widget has left the view. */
function widgetPos(view: EditorView, dom: HTMLElement): number | null {
  try {
    return view.posAtDOM(dom);
  } catch {
    return null;
  }
}

export class UrlChipWidget extends WidgetType {
  constructor(
    readonly url: string,
    readonly label: string,
  ) {
    super();
  }
  eq(o: UrlChipWidget) {
    return o.url === this.url && o.label === this.label;
  }
  toDOM(view: EditorView) {
    const chip = el("span", "tw-url-chip");
    chip.setAttribute("data-tw-href", this.url);
    chip.title = translate("widget.expandLink");
    chip.append(linkIcon(), el("span", "tw-url-chip-label", this.label));
    chip.addEventListener("mousedown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const pos = widgetPos(view, chip);
      // The chip stands for "(" URL ")": the URL starts after the parenthesis.
      if (pos === null || view.state.doc.sliceString(pos, pos + 1) !== "(") return;
      view.dispatch({ selection: EditorSelection.cursor(pos + 1), effects: expandLink.of(pos) });
      view.focus();
    });
    return chip;
  }
  ignoreEvent() {
    return true;
  }
}

export class FallbackLabelWidget extends WidgetType {
  constructor(
    readonly url: string,
    readonly label: string,
  ) {
    super();
  }
  eq(o: FallbackLabelWidget) {
    return o.url === this.url && o.label === this.label;
  }
  toDOM() {
    const s = el("span", "tw-link tw-link-fallback", this.label);
    s.setAttribute("data-tw-href", this.url);
    return s;
  }
  ignoreEvent() {
    return false;
  }
}

export class RuleWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    return el("span", "tw-hr-widget");
  }
}

export class BulletWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    return el("span", "tw-list-mark tw-bullet", "•");
  }
  ignoreEvent() {
    return false;
  }
}

const TASK_MARK = /^\[[ xX]\]$/;

export class CheckboxWidget extends WidgetType {
  constructor(readonly checked: boolean) {
    super();
  }
  eq(o: CheckboxWidget) {
    return o.checked === this.checked;
  }
  toDOM(view: EditorView) {
    const box = el("input", "tw-checkbox");
    box.type = "checkbox";
    box.checked = this.checked;
    box.tabIndex = -1;
    box.addEventListener("mousedown", (e) => {
      e.preventDefault();
      if (e.button !== 0) return;
      const pos = widgetPos(view, box);
      if (pos === null) return;
      const mark = view.state.doc.sliceString(pos, pos + 3);
      if (!TASK_MARK.test(mark)) return;
      const done = mark !== "[ ]";
      view.dispatch({ changes: { from: pos, to: pos + 3, insert: done ? "[ ]" : "[x]" }, userEvent: "input" });
    });
    box.addEventListener("click", (e) => e.preventDefault());
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

const CALLOUT_ICONS: Record<string, string> = { note: "ℹ", tip: "✦", important: "!", warning: "⚠", caution: "⊘" };

export class CalloutTitleWidget extends WidgetType {
  constructor(readonly type: string) {
    super();
  }
  eq(o: CalloutTitleWidget) {
    return o.type === this.type;
  }
  toDOM() {
    const t = el("span", "tw-callout-title");
    t.append(el("span", "tw-callout-icon", CALLOUT_ICONS[this.type] ?? ""), document.createTextNode(this.type[0].toUpperCase() + this.type.slice(1)));
    return t;
  }
}

/** The body of a fenced code block: after the opening fence, without the closing fence and trailing blank lines. */
export function codeBody(source: string): string {
  const lines = source.split("\n").slice(1);
  if (lines.length > 0 && /^\s{0,3}(`{3,}|~{3,})\s*$/.test(lines[lines.length - 1])) lines.pop();
  while (lines.length > 0 && lines[lines.length - 1].trim() === "") lines.pop();
  return lines.join("\n");
}

const SVG_NS = "http://www.w3.org/2000/svg";

/** Two overlapping sheets, drawn in the text colour: no font on every system has a copy glyph. */
function copyIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "1em");
  svg.setAttribute("height", "1em");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.5");
  const back = document.createElementNS(SVG_NS, "path");
  back.setAttribute("d", "M3.5 10.5h-1v-8h8v1");
  const front = document.createElementNS(SVG_NS, "rect");
  for (const [k, v] of Object.entries({ x: "5.5", y: "5.5", width: "8", height: "8", rx: "1" })) front.setAttribute(k, v);
  svg.append(back, front);
  return svg;
}

export class CopyCodeWidget extends WidgetType {
  constructor(readonly blockFrom: number) {
    super();
  }
  eq() {
    return true;
  }
  toDOM(view: EditorView) {
    const b = el("button", "tw-code-copy");
    b.type = "button";
    b.tabIndex = -1;
    b.title = translate("widget.copyCode");
    b.setAttribute("aria-label", translate("widget.copyCode"));
    b.append(copyIcon());
    b.addEventListener("mousedown", (e) => {
      e.preventDefault();
      const pos = widgetPos(view, b);
      if (pos === null) return;
      const block = codeBlockAt(view, pos);
      if (block === null) return;
      navigator.clipboard.writeText(codeBody(block)).then(
        () => showNotice({ kind: "success", msg: translate("notice.copied"), key: "clipboard" }),
        (err) => report(err, { key: "clipboard" }, "clipboard write"),
      );
    });
    return b;
  }
  ignoreEvent() {
    return true;
  }
}

/** Set by the inline build: the source of the fenced code block starting at a position. */
let codeBlockAt: (view: EditorView, pos: number) => string | null = () => null;
export function setCodeBlockLookup(fn: typeof codeBlockAt): void {
  codeBlockAt = fn;
}

export class ImageWidget extends WidgetType {
  constructor(
    readonly url: string,
    readonly alt: string,
    readonly reference: string,
    readonly width: number | null,
    readonly height: number | null,
    readonly resizable: boolean,
    readonly zoom: number = contentZoom(),
    /** The selection covers the image. */
    readonly covered: boolean = false,
  ) {
    super();
  }
  eq(o: ImageWidget) {
    return o.url === this.url && o.alt === this.alt && o.width === this.width && o.height === this.height && o.resizable === this.resizable && o.zoom === this.zoom && o.covered === this.covered;
  }
  toDOM(view: EditorView) {
    const wrap = el("span", "tw-select-host tw-select-host-inline");
    if (this.covered) wrap.setAttribute("data-tw-covered", "");
    const frame = el("span", "tw-image-frame");
    const img = el("img", "tw-image");
    img.alt = this.alt;
    img.draggable = false;
    const zoom = this.zoom;
    if (this.width !== null) {
      img.style.width = `${this.width * zoom}px`;
      if (this.height !== null) img.style.aspectRatio = `${this.width} / ${this.height}`;
    } else {
      img.addEventListener("load", () => {
        if (img.naturalWidth > 0) img.style.width = `${img.naturalWidth * contentZoom()}px`;
      });
    }
    img.addEventListener("load", () => {
      if (img.getBoundingClientRect().height < 32) frame.setAttribute("data-tw-small", "");
      view.requestMeasure();
    });
    img.addEventListener("error", () => {
      frame.replaceChildren(document.createTextNode(translate("widget.imageLoadFailed", { src: this.alt || this.reference })));
      frame.classList.add("tw-image-broken");
      view.requestMeasure();
    });
    img.src = this.url;
    frame.append(img);
    if (this.resizable) frame.append(this.handle(view, img, frame));
    wrap.append(frame);
    return wrap;
  }
  private handle(view: EditorView, img: HTMLImageElement, frame: HTMLElement): HTMLElement {
    const h = el("span", "tw-image-handle");
    h.title = translate("widget.resizeImage");
    h.addEventListener("pointerdown", (e) => {
      if (e.button !== 0 || view.state.readOnly) return;
      e.preventDefault();
      e.stopPropagation();
      const zoom = contentZoom();
      const startX = e.clientX;
      const startW = img.getBoundingClientRect().width;
      const startStyle = img.style.width;
      const line = frame.closest(".tw-table-cell, .cm-line") as HTMLElement | null;
      const maxW = line ? Math.max(16 * zoom, line.clientWidth - 8) : Infinity;
      let width = startW;
      h.setPointerCapture(e.pointerId);
      frame.setAttribute("data-tw-resizing", String(Math.round(width / zoom)));
      const finish = (write: boolean) => {
        h.removeEventListener("pointermove", move);
        h.removeEventListener("pointerup", up);
        h.removeEventListener("pointercancel", cancel);
        window.removeEventListener("keydown", key, true);
        frame.removeAttribute("data-tw-resizing");
        if (h.hasPointerCapture(e.pointerId)) h.releasePointerCapture(e.pointerId);
        if (!write) {
          img.style.width = startStyle;
          return;
        }
        writeImageWidth(view, frame, width, zoom);
      };
      const move = (m: PointerEvent) => {
        width = Math.min(maxW, Math.max(16 * zoom, startW + (m.clientX - startX)));
        img.style.width = `${width}px`;
        frame.setAttribute("data-tw-resizing", String(Math.round(width / zoom)));
      };
      const up = () => finish(true);
      const cancel = () => finish(false);
      const key = (k: KeyboardEvent) => {
        if (k.key !== "Escape") return;
        k.preventDefault();
        k.stopPropagation();
        finish(false);
      };
      h.addEventListener("pointermove", move);
      h.addEventListener("pointerup", up);
      h.addEventListener("pointercancel", cancel);
      window.addEventListener("keydown", key, true);
    });
    return h;
  }
  ignoreEvent(e: Event) {
    return e.type.startsWith("pointer") || e.type === "mousedown";
  }
}

/** The image source at a position: "![" label "](" … — the label's range, or null. */
function imageLabelAt(text: string, pos: number): { from: number; to: number } | null {
  if (!text.startsWith("![", pos)) return null;
  let i = pos + 2;
  let depth = 0;
  for (; i < text.length && text[i] !== "\n"; i++) {
    const c = text[i];
    if (c === "\\") {
      i++;
      continue;
    }
    if (c === "[") depth++;
    else if (c === "]") {
      if (depth === 0) break;
      depth--;
    }
  }
  if (text[i] !== "]" || text[i + 1] !== "(") return null;
  return { from: pos + 2, to: i };
}

/**
 * Finds, at event time, where a table cell's image is: the cell of the table drawn around it and
 * the image's place among the cell's images. Set by the table widget.
 */
let tableImageAt: (view: EditorView, frame: HTMLElement) => { text: string; from: number; index: number } | null = () => null;
export function setTableImageLookup(fn: typeof tableImageAt): void {
  tableImageAt = fn;
}

function writeImageWidth(view: EditorView, frame: HTMLElement, width: number, zoom: number): void {
  if (frame.closest(".tw-table-cell")) {
    // In a table: the label is found by parsing the cell's text and counting its images.
    const cell = tableImageAt(view, frame);
    if (!cell) return;
    let n = 0;
    for (let i = cell.text.indexOf("!["); i >= 0; i = cell.text.indexOf("![", i + 2)) {
      const range = imageLabelAt(cell.text, i);
      if (!range) continue;
      if (n++ !== cell.index) continue;
      const next = resizedLabel(cell.text.slice(range.from, range.to), width, zoom, true);
      if (next !== null) view.dispatch({ changes: { from: cell.from + range.from, to: cell.from + range.to, insert: next }, userEvent: "input.resize" });
      return;
    }
    return;
  }
  const wrap = frame.parentElement ?? frame;
  const pos = widgetPos(view, wrap);
  if (pos === null) return;
  const line = view.state.doc.lineAt(pos);
  const range = imageLabelAt(line.text, pos - line.from);
  if (!range) return;
  const label = line.text.slice(range.from, range.to);
  const next = resizedLabel(label, width, zoom, false);
  if (next === null) return;
  view.dispatch({ changes: { from: line.from + range.from, to: line.from + range.to, insert: next }, userEvent: "input.resize" });
}
