// The outline feed: the headings of the document in the main editor, for the outline panels.
// Published 120 ms after the editor shows a document and again 120 ms after the last change of
// its text; cleared when the editor is taken down. The first list waits like the later ones:
// indexing a long document must hold up neither the frame that shows it nor the focus. The
// headings are read by the heading index's rules; after an edit only the changed lines are read
// again, and the headings before them keep their objects (their rows are not drawn again).
//
// Reading a long document costs milliseconds, so the list is only built for someone: while
// nothing listens, a due list is left for the next reader to build.

import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";
import { ChangeSet, type Extension, type Text } from "@codemirror/state";
import type { Store } from "../lib/store";
import { scanOutline, updateOutline, type OutlineItem, type OutlineScan } from "./outlineScan";

export type { OutlineItem };

export const OUTLINE_DELAY_MS = 120;

export function outlineOf(view: EditorView): OutlineItem[] {
  return scanOutline(view.state.doc).items as OutlineItem[];
}

const NONE: readonly OutlineItem[] = [];

/** The published outline: a store whose list is built when it is published to listeners or read. */
class OutlineStore implements Pick<Store<readonly OutlineItem[]>, "get" | "subscribe"> {
  private items: readonly OutlineItem[] = NONE;
  /** The scan the items came from, which the next list is brought up to date from. */
  private scan: OutlineScan | null = null;
  /** The editor whose published list has not been built yet. */
  private due: EditorView | null = null;
  private readonly listeners = new Set<() => void>();

  get = (): readonly OutlineItem[] => {
    if (this.due !== null) {
      const view = this.due;
      this.due = null;
      const now = view.state.doc;
      const prev = this.scan;
      // The editor's edits since the document this list was built from, when it kept them.
      const edits = view.plugin(feedPlugin)?.takeEdits(now) ?? null;
      this.scan = prev !== null && edits !== null && edits.doc === prev.doc ? updateOutline(prev, now, edits.changes) : scanOutline(now);
      this.items = this.scan.items;
    }
    return this.items;
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  publish(view: EditorView): void {
    this.due = view;
    if (this.listeners.size > 0) this.notify();
  }

  clear(): void {
    this.due = null;
    this.scan = null;
    if (this.items === NONE) return;
    this.items = NONE;
    this.notify();
  }

  private notify(): void {
    this.get();
    for (const l of [...this.listeners]) l();
  }
}

export const outlineItems = new OutlineStore();

/** Edits kept past this many updates are dropped: the next list is then read afresh. */
const MAX_KEPT_UPDATES = 1000;

class OutlineFeed {
  private timer: ReturnType<typeof setTimeout> | undefined;
  /** The document the outline was last built from, and the changes since (none before the first). */
  private base: Text | null = null;
  private changes: ChangeSet | null = null;
  private kept = 0;

  constructor(private readonly view: EditorView) {
    this.schedule();
  }

  update(u: ViewUpdate) {
    if (!u.docChanged) return;
    if (this.base !== null) {
      this.changes = this.changes ? this.changes.compose(u.changes) : u.changes;
      if (++this.kept > MAX_KEPT_UPDATES) this.base = this.changes = null;
    }
    this.schedule();
  }

  /** The edits from the document the outline was last built from to `now`, which becomes the new base. */
  takeEdits(now: Text): { doc: Text; changes: ChangeSet } | null {
    const edits =
      this.base === null ? null : { doc: this.base, changes: this.changes ?? ChangeSet.empty(this.base.length) };
    this.base = now;
    this.changes = null;
    this.kept = 0;
    return edits !== null && edits.changes.newLength === now.length ? edits : null;
  }

  private schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      outlineItems.publish(this.view);
    }, OUTLINE_DELAY_MS);
  }

  destroy() {
    clearTimeout(this.timer);
    outlineItems.clear();
  }
}

const feedPlugin = ViewPlugin.fromClass(OutlineFeed);

export function outlineFeed(): Extension {
  return feedPlugin;
}
