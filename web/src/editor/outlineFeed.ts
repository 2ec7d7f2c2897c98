// The outline feed: the headings of the document in the main editor, for the outline panels.
// Published 120 ms after the editor shows a document and again 120 ms after the last change of
// its text; cleared when the editor is taken down. The first list waits like the later ones:
// indexing a long document must hold up neither the frame that shows it nor the focus. The headings come from the same heading index as the
// section reads, shared per document state.

import { ViewPlugin, type EditorView, type ViewUpdate } from "@codemirror/view";
import type { Extension } from "@codemirror/state";
import { createStore } from "../lib/store";
import { sectionIndexOf } from "../lib/sections";

export interface OutlineItem {
  text: string;
  level: number;
  /** Offset of the heading line. */
  from: number;
}

export const OUTLINE_DELAY_MS = 120;

export const outlineItems = createStore<readonly OutlineItem[]>([]);

export function outlineOf(view: EditorView): OutlineItem[] {
  const doc = view.state.doc;
  return sectionIndexOf(doc, () => doc.toString()).sections.map((s) => ({ text: s.text, level: s.level, from: s.from }));
}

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
          outlineItems.set(outlineOf(this.view));
        }, OUTLINE_DELAY_MS);
      }

      destroy() {
        clearTimeout(this.timer);
        outlineItems.set([]);
      }
    },
  );
}
