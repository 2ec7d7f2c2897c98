// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorView } from "@codemirror/view";
import { syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import type { EditorState } from "@codemirror/state";
import { createEditorState } from "./extensions";
import { parseVisible } from "./parseAhead";

// Long enough that the state's own first parse (a few thousand characters) leaves most of it.
function longDoc(sections: number): string {
  let t = "";
  for (let i = 0; i < sections; i++) t += `## Section ${i}\n\nSome *emphasis*, \`code\` and a [link](https://x.org/${i}).\n\n- item\n- item\n\n`;
  return t;
}

function stateOf(text: string, at: number): EditorState {
  return createEditorState(text, at, at, { config: { docPath: "/w/a.md", mode: "source", host: {} }, dark: false });
}

const views: EditorView[] = [];
function show(state: EditorState): EditorView {
  const v = new EditorView({ state, parent: document.body });
  views.push(v);
  return v;
}

afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

describe("the parse of the shown document", () => {
  it("is brought up to the visible end before the first frame of a document shown at its end", () => {
    const text = longDoc(1500);
    const view = show(stateOf(text, text.length));
    expect(syntaxTreeAvailable(view.state, text.length)).toBe(false);
    parseVisible(view, text.length);
    // The view itself holds the whole tree now, so styling the last lines needs no later update.
    expect(syntaxTree(view.state).length).toBe(text.length);
  }, 120_000);

  it("covers the text below a position the view is scrolled to, not the whole document", () => {
    const text = longDoc(1500);
    const view = show(stateOf(text, 0));
    const at = Math.floor(text.length / 4);
    parseVisible(view, at);
    const len = syntaxTree(view.state).length;
    expect(len).toBeGreaterThan(at);
    expect(len).toBeLessThan(text.length);
  }, 120_000);

  it("goes on in the background until the whole document is parsed, while parked states stay as they were", async () => {
    const text = longDoc(1500);
    const parked = stateOf(text + "\n# parked\n", 0);
    const parkedTree = syntaxTree(parked);
    const view = show(stateOf(text, 0));
    await vi.waitFor(() => expect(syntaxTree(view.state).length).toBe(text.length), { timeout: 60_000, interval: 20 });
    expect(syntaxTreeAvailable(parked, parked.doc.length)).toBe(false);
    expect(syntaxTree(parked)).toBe(parkedTree);
  }, 120_000);
});
