// The outline feed: the headings of the document in the main editor, for the outline panels.
// Published 120 ms after the editor shows a document and again 120 ms after the last change of
// its text; cleared when the editor is taken down. The first list waits like the later ones:
// indexing a long document must hold up neither the frame that shows it nor the focus. The
// headings come from the same heading index as the section reads, shared per document state.
//
// Indexing a long document costs milliseconds, so the list is only built for someone: while
// nothing listens, a due list is left for the next reader to build.

import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";
import type { Extension } from "@codemirror/state";
import type { Store } from "../lib/store";
import { sectionIndexOf } from "../lib/sections";

export interface OutlineItem {
  text: string;
  level: number;
  /** Offset of the heading line. */
  from: number;
}

export const OUTLINE_DELAY_MS = 120;

export function outlineOf(view: EditorView): OutlineItem[] {
  const doc = view.state.doc;
  return sectionIndexOf(doc, () => doc.toString()).sections.map((s) => ({ text: s.text, level: s.level, from: s.from }));
}

const NONE: readonly OutlineItem[] = [];

/** The published outline: a store whose list is built when it is published to listeners or read. */
class OutlineStore implements Pick<Store<readonly OutlineItem[]>, "get" | "subscribe"> {
  private items: readonly OutlineItem[] = NONE;
  /** The editor whose published list has not been built yet. */
  private due: EditorView | null = null;
  private readonly listeners = new Set<() => void>();

  get = (): readonly OutlineItem[] => {
    if (this.due !== null) {
      const view = this.due;
      this.due = null;
      this.items = outlineOf(view);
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

export function outlineFeed(): Extension {
  return ViewPlugin.fromClass(
    class {
      private timer: ReturnType<typeof setTimeout> | undefined;

      constructor(private readonly view: EditorView) {
        this.schedule();
      }

      update(u: ViewUpdate) {
        if (u.docChanged) this.schedule();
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
    },
  );
}
