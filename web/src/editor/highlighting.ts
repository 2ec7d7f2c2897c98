// Syntax highlighting of the lines in view. The highlighter walks a tree's children one by one from
// its first, so given the whole tree it would step over every top-level block before the range, at
// a cost growing with the document on each keystroke. Here the top-level blocks that meet a range
// are found through the tree's balanced index and each is highlighted on its own: the work follows
// what is in view, whatever the length of the document. The visible ranges are split wherever a
// block widget (a table, display math) replaces lines, so the ranges that lie close together are
// highlighted as one. The text of a widget between them gets marks that nothing shows.

import { Prec, RangeSetBuilder, type Extension } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { HighlightStyle, syntaxTree } from "@codemirror/language";
import { getStyleTags, highlightTree, type Highlighter } from "@lezer/highlight";
import { NodeProp, type Tree } from "@lezer/common";

/** Visible ranges at most this far apart are highlighted as one. */
export const JOIN_GAP = 4096;

/** The ranges to highlight: the visible ranges, those at most `JOIN_GAP` apart joined. */
export function highlightRanges(visible: readonly { from: number; to: number }[]): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  for (const r of visible) {
    const last = out[out.length - 1];
    if (last && r.from - last.to <= JOIN_GAP) last.to = Math.max(last.to, r.to);
    else out.push({ from: r.from, to: r.to });
  }
  return out;
}

/**
 * Calls `put` for the styled spans of `tree` between `from` and `to`, in document order, as
 * `highlightTree` over the whole tree would, with work following the range's own blocks. The
 * top node's own style would reach every block, and another language mounted on it would cover
 * them, so a tree with either is walked whole.
 */
export function highlightRange(
  tree: Tree,
  highlighter: Highlighter,
  put: (from: number, to: number, cls: string) => void,
  from: number,
  to: number,
): void {
  const top = tree.topNode;
  if (getStyleTags(top) || tree.prop(NodeProp.mounted)) {
    highlightTree(tree, highlighter, put, from, to);
    return;
  }
  for (let node = top.childAfter(from); node && node.from < to; node = node.nextSibling) {
    const at = node.from;
    const sub = node.toTree();
    highlightTree(sub, highlighter, (a, b, cls) => put(a + at, b + at, cls), Math.max(0, from - at), Math.min(sub.length, to - at));
  }
}

/** The view plugin holding a style's marks on the lines in view. */
export function highlightPlugin(style: HighlightStyle) {
  const markCache: Record<string, Decoration> = Object.create(null);
  const build = (view: EditorView, tree: Tree): DecorationSet => {
    if (!tree.length) return Decoration.none;
    const builder = new RangeSetBuilder<Decoration>();
    for (const { from, to } of highlightRanges(view.visibleRanges)) {
      highlightRange(tree, style, (a, b, cls) => builder.add(a, b, markCache[cls] ?? (markCache[cls] = Decoration.mark({ class: cls }))), from, to);
    }
    return builder.finish();
  };
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      tree: Tree;
      decoratedTo: number;
      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.decorations = build(view, this.tree);
        this.decoratedTo = view.viewport.to;
      }
      update(u: ViewUpdate) {
        const tree = syntaxTree(u.state);
        const { viewport } = u.view;
        const mapped = u.changes.mapPos(this.decoratedTo, 1);
        if (tree.length < viewport.to && tree.type === this.tree.type && mapped >= viewport.to) {
          // The parse has not reached the end of the view yet: keep the marks until it has.
          this.decorations = this.decorations.map(u.changes);
          this.decoratedTo = mapped;
        } else if (tree !== this.tree || u.viewportChanged) {
          this.tree = tree;
          this.decorations = build(u.view, tree);
          this.decoratedTo = viewport.to;
        }
      }
    },
    { decorations: (v) => v.decorations },
  );
}

/** The highlighting of a style: its CSS and its marks on the lines in view. */
export function viewHighlighting(style: HighlightStyle): Extension {
  const plugin = highlightPlugin(style);
  // Above other decorations, as the language package places its own highlighting.
  return [Prec.high(plugin), style.module ? EditorView.styleModule.of(style.module) : []];
}
