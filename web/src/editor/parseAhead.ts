// The Markdown parse of the shown document. The language package parses in the background only at
// the pace its idle timer allows (in an engine without idle callbacks, slices up to 500 ms apart),
// so a document opened at its end stayed unstyled for seconds. Here:
// - before a newly shown document's first frame, the parse is brought up to the end of the text
//   that frame shows (`parseVisible`), unless that is far away (a long document shown near its
//   end): then the first frames are styled from a local parse around the view (see
//   highlighting.ts) until the background parse reaches it;
// - afterwards the rest is parsed in slices, one per idle period (`parseAhead`), and the view takes
//   up the grown tree in batches, so that styling, folding and the first key need no waiting.
// Only the state a view shows is ever parsed: parked states are not in a view.

import { ensureSyntaxTree, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";
import { requestIdle, type IdleDeadline } from "../lib/idle";

/** Characters parsed beyond the visible end before the first frame, for the lines the view draws around it. */
export const VISIBLE_MARGIN = 8000;
/**
 * Text beyond the tree's end up to which the parse is brought on the spot before a frame or a key;
 * further away, the view is styled from a local parse and the tree grows in the background.
 */
export const FAR_PARSE = 256 * 1024;
/** The longest slice of background parsing: input waits at most this long behind it. */
export const SLICE_MS = 25;
/** The pause in typing after which the rest of a changed document is parsed in the background. */
export const QUIET_MS = 300;
/** How often the view takes up a tree that grew in the background. */
export const ADOPT_MS = 150;

/**
 * Parses up to the end of what the view will show first: from `pos` (where the view is scrolled to)
 * to the end of its viewport, plus a margin. No time limit: the point is that the first frame is
 * styled. The view takes up the tree at once. When that end lies more than `FAR_PARSE` beyond the
 * tree, nothing is parsed here: the highlighting styles the view from a local parse meanwhile.
 */
export function parseVisible(view: EditorView, pos: number): void {
  const state = view.state;
  const len = state.doc.length;
  const to = Math.min(len, Math.max(view.viewport.to, Math.min(len, pos)) + VISIBLE_MARGIN);
  const upto = to >= len ? len : state.doc.lineAt(to).to;
  if (isFar(view, upto)) return;
  const tree = ensureSyntaxTree(state, upto, 1e9);
  if (tree && tree !== syntaxTree(view.state)) view.dispatch({});
}

/** Whether bringing the view's tree up to `pos` means parsing more than `FAR_PARSE` of text. */
export function isFar(view: EditorView, pos: number): boolean {
  return pos - syntaxTree(view.state).length > FAR_PARSE;
}

class ParseAhead {
  private cancel: (() => void) | null = null;
  private quiet: ReturnType<typeof setTimeout> | null = null;
  private lastAdopt = 0;

  constructor(private readonly view: EditorView) {
    this.schedule();
  }

  update(u: ViewUpdate): void {
    // While the user types, each change is parsed as far as the language package itself does; the
    // rest waits for a pause, so that keys are never answered behind a slice of parsing.
    if (!u.docChanged) return;
    this.stop();
    this.quiet = setTimeout(() => {
      this.quiet = null;
      this.schedule();
    }, QUIET_MS);
  }

  destroy(): void {
    this.stop();
  }

  private stop(): void {
    this.cancel?.();
    this.cancel = null;
    if (this.quiet !== null) clearTimeout(this.quiet);
    this.quiet = null;
  }

  private schedule(): void {
    const state = this.view.state;
    if (this.cancel || syntaxTreeAvailable(state, state.doc.length)) return;
    this.cancel = requestIdle((d) => this.work(d), 200);
  }

  private work(deadline: IdleDeadline): void {
    this.cancel = null;
    const view = this.view;
    const state = view.state;
    // At least a few milliseconds even when the deadline is nearly spent: the parse always moves on.
    const budget = Math.min(SLICE_MS, Math.max(5, deadline.timeRemaining()));
    const tree = ensureSyntaxTree(state, state.doc.length, budget);
    const now = performance.now();
    // The parse advanced inside the state; the view shows the grown tree when it is complete, or
    // every so often meanwhile (each take-up redraws the styling of the visible lines).
    if (tree ? tree !== syntaxTree(state) : now - this.lastAdopt >= ADOPT_MS) {
      this.lastAdopt = now;
      view.dispatch({});
    }
    if (!tree) this.schedule();
  }
}

/** The background parse of the shown document. */
export const parseAhead = ViewPlugin.fromClass(ParseAhead);
