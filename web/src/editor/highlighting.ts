// Syntax highlighting of the lines in view. The highlighter walks a tree's children one by one from
// its first, so given the whole tree it would step over every top-level block before the range, at
// a cost growing with the document on each keystroke. Here the top-level blocks that meet a range
// are found through the tree's balanced index and each is highlighted on its own: the work follows
// what is in view, whatever the length of the document. The visible ranges are split wherever a
// block widget (a table, display math) replaces lines, so the ranges that lie close together are
// highlighted as one. The text of a widget between them gets marks that nothing shows.
// Where the syntax tree stops far before a range (a long document shown far from its start, while
// the rest is parsed in the background), the range is styled from a local parse of the text around
// it (see provisional.ts) until the tree reaches it; then the tree's own marks replace those.

import { Prec, RangeSetBuilder, type Extension } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { HighlightStyle, syntaxTree } from "@codemirror/language";
import { getStyleTags, highlightTree, type Highlighter } from "@lezer/highlight";
import { NodeProp, type Tree } from "@lezer/common";
import { localTree, type LocalTree } from "./provisional";
import { FAR_PARSE } from "./parseAhead";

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

/**
 * Whether a range is styled from a local parse: the tree stops more than `FAR_PARSE` before its
 * end, or short of it while the view is already styled so (it stays so until the tree covers it).
 */
export function needsLocalParse(tree: Tree, to: number, styledLocally: boolean): boolean {
  return tree.length < to && (styledLocally || to - tree.length > FAR_PARSE);
}

/** The view plugin holding a style's marks on the lines in view. */
export function highlightPlugin(style: HighlightStyle) {
  const markCache: Record<string, Decoration> = Object.create(null);
  const mark = (cls: string) => markCache[cls] ?? (markCache[cls] = Decoration.mark({ class: cls }));
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      tree: Tree;
      decoratedFrom = 0;
      decoratedTo = 0;
      /** The last local parse, reused while the text and the range it covers stay. */
      local: LocalTree | null = null;
      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.decorations = this.build(view, this.tree);
      }
      build(view: EditorView, tree: Tree): DecorationSet {
        this.decoratedFrom = view.viewport.from;
        this.decoratedTo = view.viewport.to;
        if (!tree.length) return Decoration.none;
        const builder = new RangeSetBuilder<Decoration>();
        let usedLocal = false;
        for (const { from, to } of highlightRanges(view.visibleRanges)) {
          if (needsLocalParse(tree, to, this.local !== null)) {
            const local = (this.local = localTree(view.state, from, to, this.local));
            usedLocal = true;
            if (!local) continue;
            const base = local.from;
            highlightTree(local.tree, style, (a, b, cls) => builder.add(a + base, b + base, mark(cls)), from - base, to - base);
          } else {
            highlightRange(tree, style, (a, b, cls) => builder.add(a, b, mark(cls)), from, to);
          }
        }
        if (!usedLocal) this.local = null;
        return builder.finish();
      }
      update(u: ViewUpdate) {
        const tree = syntaxTree(u.state);
        const { viewport } = u.view;
        const mappedTo = u.changes.mapPos(this.decoratedTo, 1);
        const mappedFrom = u.changes.mapPos(this.decoratedFrom, -1);
        if (tree.length < viewport.to && tree.type === this.tree.type && mappedTo >= viewport.to && mappedFrom <= viewport.from) {
          // The parse has not reached the end of the view yet: keep the marks until it has.
          this.decorations = this.decorations.map(u.changes);
          this.decoratedFrom = mappedFrom;
          this.decoratedTo = mappedTo;
        } else if (tree !== this.tree || u.viewportChanged) {
          this.tree = tree;
          this.decorations = this.build(u.view, tree);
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
