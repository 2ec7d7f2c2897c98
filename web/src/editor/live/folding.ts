// Folding: a heading folds its section (from the heading index), a list item its further lines;
// each foldable heading and list item line in view gets a chevron toggle, and a folded range
// shows "…".

import { Prec, type EditorState, type Extension, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { codeFolding, foldEffect, foldNodeProp, foldService, foldedRanges, syntaxTree, unfoldEffect } from "@codemirror/language";
import type { MarkdownConfig } from "@lezer/markdown";
import type { SyntaxNode } from "@lezer/common";
import { sectionIndexOf } from "../../lib/sections";
import { translate } from "../../lib/i18n";

const HEADING = /^ATXHeading([1-6])$/;

function headingLevelAt(state: EditorState, lineFrom: number): number {
  const line = state.doc.lineAt(lineFrom);
  const indent = line.text.length - line.text.trimStart().length;
  if (!line.text.trimStart().startsWith("#")) return 0;
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(line.from + indent, 1); n; n = n.parent) {
    const m = HEADING.exec(n.name);
    if (m) return n.from >= line.from && n.from <= line.to ? Number(m[1]) : 0;
  }
  return 0;
}

/** The fold range of the heading on a line: to the end of the last non-blank line of its section. */
export function headingFold(state: EditorState, lineFrom: number, lineTo: number): { from: number; to: number } | null {
  if (headingLevelAt(state, lineFrom) === 0) return null;
  const doc = state.doc;
  const index = sectionIndexOf(doc, () => doc.toString());
  const s = index.sections.find((x) => x.from === lineFrom);
  if (!s) return null;
  let end = s.to;
  // The section runs to the next heading's start: back to the end of its last non-blank line.
  let line = doc.lineAt(Math.max(lineFrom, Math.min(end, doc.length) - (end > lineFrom && doc.sliceString(end - 1, end) === "\n" ? 1 : 0)));
  while (line.from > lineFrom && line.text.trim() === "") line = doc.line(line.number - 1);
  end = line.to;
  return end > lineTo ? { from: lineTo, to: end } : null;
}

/** Cheaply: whether a heading line has a section with text (its first non-blank line is no heading of its level or above). */
function headingFoldable(state: EditorState, lineFrom: number): boolean {
  const level = headingLevelAt(state, lineFrom);
  if (level === 0) return false;
  const doc = state.doc;
  for (let n = doc.lineAt(lineFrom).number + 1; n <= doc.lines; n++) {
    const line = doc.line(n);
    if (line.text.trim() === "") continue;
    const next = headingLevelAt(state, line.from);
    return next === 0 || next > level;
  }
  return false;
}

function listItemAt(state: EditorState, line: { from: number; to: number; text: string }): SyntaxNode | null {
  const indent = line.text.length - line.text.trimStart().length;
  if (indent === line.text.length) return null;
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(line.from + indent, 1); n; n = n.parent) {
    if (n.name === "ListItem") return n.from >= line.from && n.from <= line.to ? n : null;
  }
  return null;
}

/** The fold range of the list item starting on a line: to the end of its last line with content. */
export function listFold(state: EditorState, lineFrom: number, lineTo: number): { from: number; to: number } | null {
  const line = state.doc.lineAt(lineFrom);
  const item = listItemAt(state, line);
  if (!item) return null;
  let last = state.doc.lineAt(item.to);
  while (last.from > lineFrom && last.text.replace(/^[\s>]*/, "") === "") last = state.doc.line(last.number - 1);
  return last.to > lineTo ? { from: lineTo, to: last.to } : null;
}

class FoldToggle extends WidgetType {
  constructor(
    readonly folded: boolean,
    readonly kind: "heading" | "list",
  ) {
    super();
  }
  eq(o: FoldToggle) {
    return o.folded === this.folded && o.kind === this.kind;
  }
  toDOM(view: EditorView) {
    const b = document.createElement("button");
    b.type = "button";
    b.tabIndex = -1;
    b.className = "tw-fold-toggle";
    b.title = translate(this.folded ? "widget.unfold" : "widget.fold");
    b.setAttribute("aria-label", b.title);
    b.setAttribute("aria-expanded", String(!this.folded));
    if (this.folded) b.setAttribute("data-folded", "");
    b.addEventListener("mousedown", (e) => {
      e.preventDefault();
      let pos: number;
      try {
        pos = view.posAtDOM(b);
      } catch {
        return;
      }
      const line = view.state.doc.lineAt(pos);
      const range = this.kind === "heading" ? headingFold(view.state, line.from, line.to) : listFold(view.state, line.from, line.to);
      if (!range) return;
      let existing: { from: number; to: number } | null = null;
      foldedRanges(view.state).between(range.from, range.from, (from, to) => {
        if (from === range.from) existing = { from, to };
      });
      view.dispatch({ effects: existing ? unfoldEffect.of(existing) : foldEffect.of(range) });
    });
    return b;
  }
  ignoreEvent() {
    return true;
  }
}

function buildToggles(view: EditorView): DecorationSet {
  const state = view.state;
  const out: Range<Decoration>[] = [];
  const folded = foldedRanges(state);
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = state.doc.lineAt(pos);
      let kind: "heading" | "list" | null = null;
      if (headingFoldable(state, line.from)) kind = "heading";
      else if (listFold(state, line.from, line.to)) kind = "list";
      if (kind) {
        let isFolded = false;
        folded.between(line.to, line.to, (a) => {
          if (a === line.to) isFolded = true;
        });
        out.push(Decoration.line({ class: kind === "heading" ? "tw-fold-heading" : "tw-fold-list" }).range(line.from));
        out.push(Decoration.widget({ widget: new FoldToggle(isFolded, kind), side: -1 }).range(line.from));
      }
      pos = line.to + 1;
    }
  }
  return Decoration.set(out, true);
}

const toggles = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = buildToggles(view);
    }
    update(u: ViewUpdate) {
      const foldChanged = u.transactions.some((tr) => tr.effects.some((e) => e.is(foldEffect) || e.is(unfoldEffect)));
      if (u.docChanged || u.viewportChanged || foldChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) {
        this.decorations = buildToggles(u.view);
      }
    }
  },
  { decorations: (v) => v.decorations },
);

const foldTheme = EditorView.baseTheme({
  ".tw-fold-heading, .tw-fold-list": { position: "relative" },
  ".tw-fold-toggle": {
    position: "absolute",
    left: "var(--tw-fold-x, -1.4em)",
    width: "1.2em",
    border: "none",
    background: "transparent",
    color: "var(--tw-quote, #6b7280)",
    cursor: "pointer",
    opacity: "0",
    padding: "0",
    font: "inherit",
    lineHeight: "inherit",
  },
  ".cm-line:hover > .tw-fold-toggle, .tw-fold-toggle[data-folded]": { opacity: "1" },
  ".tw-fold-toggle::before": { content: '"⌄"' },
  ".tw-fold-toggle[data-folded]::before": { content: '"›"' },
  ".tw-fold-placeholder": {
    border: "none",
    background: "color-mix(in srgb, currentColor 10%, transparent)",
    color: "var(--tw-quote, #6b7280)",
    borderRadius: "4px",
    padding: "0 0.4em",
    margin: "0 0.2em",
    cursor: "pointer",
  },
});

/** Code folding with the "…" placeholder that unfolds on click. */
export function foldingBase(): Extension {
  return codeFolding({
    placeholderDOM(view, onclick) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "tw-fold-placeholder";
      b.textContent = "…";
      b.setAttribute("aria-label", view.state.phrase("folded code"));
      b.title = view.state.phrase("unfold");
      b.onclick = onclick;
      return b;
    },
  });
}

/** Heading folding (high precedence), list folding and the toggles. */
export function foldingExtras(): Extension {
  return [
    Prec.high(foldService.of((state, from, to) => headingFold(state, from, to))),
    foldService.of((state, from, to) => listFold(state, from, to)),
    toggles,
    foldTheme,
  ];
}

/**
 * The fold rules of the syntax tree: tables fold to their first line; other blocks (paragraphs,
 * quotes, code) do not fold (headings and list items fold through the services above).
 */
export const blockFoldProps: MarkdownConfig = {
  props: [
    foldNodeProp.add((type) => {
      if (type.name === "Table") return (tree, state) => ({ from: state.doc.lineAt(tree.from).to, to: tree.to });
      return type.is("Block") && !type.is("Document") ? () => null : undefined;
    }),
  ],
};
