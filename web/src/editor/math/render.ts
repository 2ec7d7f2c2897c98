// Math in the live preview: inline math becomes a "tw-math-inline" element and display math (block
// kind "block-math", shown as source while the selection touches it in live mode) a centred
// "tw-math-block". Until the converter has loaded, math stays source; invalid TeX keeps its source,
// marked as a failed render with the first line of the error.

import { EditorSelection, StateField, type EditorState, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { translate } from "../../lib/i18n";
import { livePreviewConfig } from "../live/config";
import { blockSources, mayAlterBlocks, type Block } from "../live/blocks";
import { nodeScanner } from "../live/treeScan";
import { ensureMath, mathLoaded, renderMath } from "./converter";
import { texOf } from "./syntax";

export { mathLoaded };

const views = new Set<EditorView>();

function rebuildAll(): void {
  cache.clear();
  for (const v of views) v.dispatch({ effects: mathLoaded.of(null) });
}

/** Asks for the converter; when it arrives every editor rebuilds its preview. */
function need(): void {
  ensureMath(rebuildAll);
}

/** Keeps the set of editors to tell when the converter arrives. */
const registry = ViewPlugin.fromClass(
  class {
    constructor(readonly view: EditorView) {
      views.add(view);
    }
    destroy() {
      views.delete(this.view);
    }
  },
);

/** The most recent renderings, so that a rebuild after each keystroke converts only what changed. */
const CACHE_SIZE = 500;
const cache = new Map<string, Rendered>();

export type Rendered = { ok: true; html: string } | { ok: false; reason: string } | null;

/** The MathML of a math element's source, a failure with its reason, or null while the converter is not loaded. */
export function renderSource(source: string, display: boolean): Rendered {
  const tex = texOf(source);
  const key = (display ? "D" : "I") + tex;
  const hit = cache.get(key);
  if (hit) return hit;
  let r: Rendered;
  try {
    const html = renderMath(tex, display);
    if (html === null) {
      need();
      return null;
    }
    r = { ok: true, html };
  } catch (e) {
    r = { ok: false, reason: (e instanceof Error ? e.message : String(e)).split("\n")[0].trim() };
  }
  if (cache.size >= CACHE_SIZE) cache.delete(cache.keys().next().value!);
  cache.set(key, r);
  return r;
}

/** Inline math as an element of its own (table cells): rendered, failed with its reason, or source while loading. */
export function inlineMathElement(source: string): Node {
  const r = renderSource(source, false);
  if (!r) return document.createTextNode(source);
  const el = document.createElement("span");
  if (r.ok) {
    el.className = "tw-math-inline";
    el.innerHTML = r.html;
  } else {
    el.className = "tw-render-failed";
    el.textContent = source;
    el.setAttribute("data-tw-render-failed", r.reason);
    el.title = translate("widget.renderFailed", { reason: r.reason });
  }
  return el;
}

function failedMark(reason: string): Decoration {
  return Decoration.mark({
    class: "tw-render-failed",
    attributes: { "data-tw-render-failed": reason, title: translate("widget.renderFailed", { reason }) },
  });
}

/** A press on rendered math puts the cursor at the element's start, which shows its source in live mode. */
function pressToSource(dom: HTMLElement, view: EditorView): void {
  dom.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    let pos: number;
    try {
      pos = view.posAtDOM(dom);
    } catch {
      return;
    }
    view.dispatch({ selection: EditorSelection.cursor(pos), scrollIntoView: true });
    view.focus();
  });
}

class MathWidget extends WidgetType {
  constructor(
    readonly html: string,
    readonly display: boolean,
  ) {
    super();
  }
  eq(o: MathWidget) {
    return o.html === this.html && o.display === this.display;
  }
  toDOM(view: EditorView) {
    const el = document.createElement(this.display ? "div" : "span");
    el.className = this.display ? "tw-math-block tw-select-host" : "tw-math-inline";
    if (this.display) {
      el.setAttribute("data-tw-block", "block-math");
      el.setAttribute("data-tw-block-mode", "A");
    }
    el.innerHTML = this.html;
    pressToSource(el, view);
    return el;
  }
  ignoreEvent() {
    return true;
  }
}

function touched(state: EditorState, from: number, to: number): boolean {
  const cfg = state.facet(livePreviewConfig);
  return !!cfg?.revealOnSelection && state.selection.ranges.some((r) => r.from <= to && r.to >= from);
}

// ---- inline math, over the visible ranges ----

function buildInline(view: EditorView): { decorations: DecorationSet; atomic: DecorationSet } {
  const state = view.state;
  const out: Range<Decoration>[] = [];
  const atomic: Range<Decoration>[] = [];
  if (!state.facet(livePreviewConfig)) return { decorations: Decoration.none, atomic: Decoration.none };
  for (const { from, to } of view.visibleRanges) {
    syntaxTree(state).iterate({
      from,
      to,
      enter(n) {
        if (n.name !== "InlineMath") return;
        if (touched(state, n.from, n.to)) return false;
        const r = renderSource(state.sliceDoc(n.from, n.to), false);
        if (!r) return false;
        if (r.ok) {
          const d = Decoration.replace({ widget: new MathWidget(r.html, false) }).range(n.from, n.to);
          out.push(d);
          atomic.push(d);
        } else out.push(failedMark(r.reason).range(n.from, n.to));
        return false;
      },
    });
  }
  return { decorations: Decoration.set(out, true), atomic: Decoration.set(atomic, true) };
}

const inlineMath = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    atomic: DecorationSet;
    constructor(view: EditorView) {
      ({ decorations: this.decorations, atomic: this.atomic } = buildInline(view));
    }
    update(u: ViewUpdate) {
      if (u.view.composing) {
        this.decorations = this.decorations.map(u.changes);
        this.atomic = this.atomic.map(u.changes);
        return;
      }
      const loaded = u.transactions.some((tr) => tr.effects.some((e) => e.is(mathLoaded)));
      const cfgChanged = u.startState.facet(livePreviewConfig) !== u.state.facet(livePreviewConfig);
      if (u.docChanged || u.selectionSet || u.viewportChanged || cfgChanged || loaded || syntaxTree(u.startState) !== syntaxTree(u.state)) {
        ({ decorations: this.decorations, atomic: this.atomic } = buildInline(u.view));
      }
    }
  },
  { decorations: (v) => v.decorations },
);

const inlineAtomic = EditorView.atomicRanges.of((view) => view.plugin(inlineMath)?.atomic ?? Decoration.none);

// ---- display math: the "block-math" blocks ----

const CONTAINERS = new Set(["Document", "Blockquote", "BulletList", "OrderedList", "ListItem"]);

/** Display math is looked for on every change: only the parts of the tree not scanned before are walked. */
const scanBlockMath = nodeScanner(["BlockMath"], CONTAINERS);

/** The display-math blocks of the parsed part of a state: first line start to last line end. */
export function scanMathBlocks(state: EditorState): Block[] {
  return scanBlockMath(syntaxTree(state)).map((n) => ({
    id: "block-math",
    mode: "A",
    from: state.doc.lineAt(n.from).from,
    to: state.doc.lineAt(n.to).to,
    start: n.from,
  }));
}

interface MathBlocks {
  blocks: Block[];
  decorations: DecorationSet;
  /** How far the syntax tree reached when the blocks were scanned. */
  scanned: number;
}

function decorateBlocks(state: EditorState, blocks: Block[]): DecorationSet {
  if (!state.facet(livePreviewConfig)) return Decoration.none;
  const out: Range<Decoration>[] = [];
  for (const b of blocks) {
    if (touched(state, b.from, b.to)) continue;
    const r = renderSource(state.sliceDoc(b.start, b.to), true);
    if (!r) continue;
    if (r.ok) out.push(Decoration.replace({ widget: new MathWidget(r.html, true), block: true }).range(b.from, b.to));
    else if (b.to > b.start) out.push(failedMark(r.reason).range(b.start, b.to));
  }
  return Decoration.set(out, true);
}

function buildBlocks(state: EditorState): MathBlocks {
  const blocks = state.facet(livePreviewConfig) ? scanMathBlocks(state) : [];
  return { blocks, decorations: decorateBlocks(state, blocks), scanned: syntaxTree(state).length };
}

/** A dollar sign on a line can open or close display math. */
const MATH_MARKER = /\$/;

export const mathBlocks = StateField.define<MathBlocks>({
  create: buildBlocks,
  update(value, tr) {
    const loaded = tr.effects.some((e) => e.is(mathLoaded));
    const cfgChanged = tr.startState.facet(livePreviewConfig) !== tr.state.facet(livePreviewConfig);
    if (cfgChanged) return buildBlocks(tr.state);
    const tree = syntaxTree(tr.state);
    if (tr.docChanged) {
      // The scan walks the whole tree: only a change that can make, end or move a block scans
      // again; any other (most typing) only moves the blocks.
      if (mayAlterBlocks(tr, value.blocks, MATH_MARKER)) return buildBlocks(tr.state);
      const blocks = value.blocks.map((b) => ({ ...b, from: tr.changes.mapPos(b.from, 1), to: tr.changes.mapPos(b.to, -1), start: tr.changes.mapPos(b.start, 1) }));
      const scanned = Math.min(tr.changes.mapPos(value.scanned, -1), tree.length);
      const retouched = blocks.some((b, i) => touched(tr.state, b.from, b.to) !== touched(tr.startState, value.blocks[i].from, value.blocks[i].to));
      if (loaded || retouched) return { blocks, decorations: decorateBlocks(tr.state, blocks), scanned };
      return { blocks, decorations: value.decorations.map(tr.changes), scanned };
    }
    // The parser reached further than the last scan: scan again.
    if (tree !== syntaxTree(tr.startState) && tree.length > value.scanned) return buildBlocks(tr.state);
    if (loaded) return { ...value, decorations: decorateBlocks(tr.state, value.blocks) };
    if (tr.selection && value.blocks.some((b) => touched(tr.state, b.from, b.to) !== touched(tr.startState, b.from, b.to))) {
      return { ...value, decorations: decorateBlocks(tr.state, value.blocks) };
    }
    return value;
  },
  provide: (f) => [EditorView.decorations.from(f, (v) => v.decorations), EditorView.atomicRanges.of((view) => view.state.field(f).decorations)],
});

/** Rendering of inline and display math, with the display blocks known to the block manager. */
export function mathRendering() {
  return [
    registry,
    inlineMath,
    inlineAtomic,
    mathBlocks,
    blockSources.of({ kind: "block-math", blocks: (state) => state.field(mathBlocks, false)?.blocks ?? [] }),
  ];
}
