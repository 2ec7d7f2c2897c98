// The mark toggles: bold, italic, strikethrough and inline code put their markers around each
// selection range, or take them away when the range already lies inside such an element (or an
// empty cursor sits between a bare pair of markers), rather than stacking them.

import { EditorSelection, type ChangeSpec, type EditorState, type SelectionRange, type TransactionSpec } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import type { SyntaxNode, Tree } from "@lezer/common";

export type MarkKind = "bold" | "italic" | "strikethrough" | "inlineCode";

interface MarkSpec {
  marker: string;
  /** The syntax node of the element and of its marks. */
  node: string;
  mark: string;
}

export const MARKS: Record<MarkKind, MarkSpec> = {
  bold: { marker: "**", node: "StrongEmphasis", mark: "EmphasisMark" },
  italic: { marker: "*", node: "Emphasis", mark: "EmphasisMark" },
  strikethrough: { marker: "~~", node: "Strikethrough", mark: "StrikethroughMark" },
  inlineCode: { marker: "`", node: "InlineCode", mark: "CodeMark" },
};

/** The element of the kind around a range whose first and last children are its two marks. */
function elementAround(tree: Tree, spec: MarkSpec, r: SelectionRange): SyntaxNode | null {
  for (const side of [1, -1] as const) {
    for (let n: SyntaxNode | null = tree.resolveInner(r.from, side); n; n = n.parent) {
      if (n.name !== spec.node) continue;
      const inside = r.empty ? n.from < r.from && r.to < n.to : n.from <= r.from && r.to <= n.to;
      if (!inside) continue;
      const first = n.firstChild;
      const last = n.lastChild;
      if (first && last && first !== last && first.name === spec.mark && last.name === spec.mark && first.from === n.from && last.to === n.to) {
        return n;
      }
    }
  }
  return null;
}

/**
 * The transaction that toggles a mark on every selection range; null in a read-only editor.
 */
export function toggleMark(state: EditorState, kind: MarkKind): TransactionSpec | null {
  if (state.readOnly) return null;
  const spec = MARKS[kind];
  const m = spec.marker;
  let upto = 0;
  for (const r of state.selection.ranges) upto = Math.max(upto, r.to);
  const tree = ensureSyntaxTree(state, Math.min(state.doc.length, state.doc.lineAt(upto).to), 200) ?? syntaxTree(state);
  const doc = state.doc;
  const change = state.changeByRange((r) => {
    const el = elementAround(tree, spec, r);
    if (el) {
      const first = el.firstChild!;
      const last = el.lastChild!;
      const changes: ChangeSpec[] = [
        { from: first.from, to: first.to },
        { from: last.from, to: last.to },
      ];
      const set = state.changes(changes);
      return { changes: set, range: r.map(set) };
    }
    if (r.empty) {
      const before = doc.sliceString(Math.max(0, r.from - m.length - 1), r.from);
      const after = doc.sliceString(r.from, Math.min(doc.length, r.from + m.length + 1));
      const bare =
        before.endsWith(m) &&
        after.startsWith(m) &&
        // The characters beyond the pair are not the marker's own (so "***" is not taken for "**").
        before.slice(0, before.length - m.length) !== m[0] &&
        after.slice(m.length) !== m[0];
      if (bare) {
        return {
          changes: { from: r.from - m.length, to: r.from + m.length },
          range: EditorSelection.cursor(r.from - m.length),
        };
      }
    }
    const changes = [
      { from: r.from, insert: m },
      { from: r.to, insert: m },
    ];
    const anchor = r.anchor + m.length;
    const head = r.head + m.length;
    return { changes, range: EditorSelection.range(anchor, head) };
  });
  return { ...change, scrollIntoView: true, userEvent: "input" };
}
