// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { sectionIndex } from "../lib/sections";
import { OUTLINE_DELAY_MS, outlineFeed, outlineItems } from "./outlineFeed";

let view: EditorView | null = null;

afterEach(() => {
  view?.destroy();
  view = null;
  vi.useRealTimers();
});

const indexed = (s: string) => sectionIndex(s).sections.map((x) => ({ text: x.text, level: x.level, from: x.from }));

describe("the outline feed", () => {
  it("updates the published list from the edits: earlier headings keep their objects, the list equals the index's", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const parts: string[] = [];
    for (let i = 0; i < 40; i++) parts.push(`${"#".repeat(1 + (i % 3))} H${i}\n\ntext ${i}\n\n`);
    view = new EditorView({ state: EditorState.create({ doc: parts.join(""), extensions: [outlineFeed()] }), parent: document.body });
    let published = 0;
    const stop = outlineItems.subscribe(() => published++);
    try {
      vi.advanceTimersByTime(OUTLINE_DELAY_MS + 1);
      const first = outlineItems.get();
      expect(first).toEqual(indexed(view.state.doc.toString()));
      // Two pauses' worth of edits: a heading retitled in the middle, then a fence opened below it
      // and a paragraph typed into, with one publish after the last.
      const mid = view.state.doc.line(41);
      view.dispatch({ changes: { from: mid.from, to: mid.to, insert: "## Retitled" } });
      vi.advanceTimersByTime(OUTLINE_DELAY_MS + 1);
      const second = outlineItems.get();
      expect(second).toEqual(indexed(view.state.doc.toString()));
      expect(second.slice(0, 10).every((it, i) => it === first[i])).toBe(true);
      expect(second[10]).toEqual({ text: "Retitled", level: 2, from: mid.from });
      view.dispatch({ changes: { from: view.state.doc.line(61).from, insert: "```\n" } });
      view.dispatch({ changes: { from: view.state.doc.line(3).to, insert: " more" } });
      vi.advanceTimersByTime(OUTLINE_DELAY_MS + 1);
      const third = outlineItems.get();
      expect(third).toEqual(indexed(view.state.doc.toString()));
      expect(third.length).toBe(15);
      expect(third[0]).toBe(second[0]);
      expect(published).toBe(3);
    } finally {
      stop();
    }
  });
});
