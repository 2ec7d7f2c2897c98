// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { ensureMath, mathReady, setMathLoader } from "./converter";
import { editable } from "../live/blocks";
import { mathBlocks } from "./render";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(marked: string, mode: EditorMode = "live"): EditorView {
  const at = marked.indexOf("¦");
  const text = at < 0 ? marked : marked.slice(0, at) + marked.slice(at + 1);
  const pos = at < 0 ? text.length : at;
  const state = createEditorState(text, pos, pos, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

async function until(cond: () => boolean, what: string): Promise<void> {
  const end = Date.now() + 5000;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const q = (view: EditorView, sel: string) => [...view.contentDOM.querySelectorAll<HTMLElement>(sel)];

describe("math rendering", () => {
  beforeEach(() => setMathLoader(null));

  it("shows source until the converter loads, then every editor rebuilds with the rendered math", async () => {
    const view = makeView("a $x^2$ b\n\n$$\n\\frac{1}{2}\n$$\n\nend¦");
    expect(q(view, ".tw-math-inline")).toHaveLength(0);
    expect(view.contentDOM.textContent).toContain("$x^2$");
    await until(() => q(view, ".tw-math-inline").length === 1, "inline math");
    await until(() => q(view, ".tw-math-block").length === 1, "display math");
    expect(q(view, ".tw-math-inline")[0].querySelector("math")).not.toBeNull();
    expect(q(view, ".tw-math-block")[0].querySelector("math")?.getAttribute("display")).toBe("block");
    expect(editable(view.state).map((b) => [b.id, b.mode])).toEqual([["block-math", "A"]]);
  });

  it("keeps the source while touched in live mode, never in reading mode", async () => {
    await new Promise<void>((r) => (mathReady() ? r() : ensureMath(r)));
    const live = makeView("a $x¦^2$ b\n\n$$\ny\n$$\n\nend");
    expect(q(live, ".tw-math-inline")).toHaveLength(0);
    expect(q(live, ".tw-math-block")).toHaveLength(1);
    live.dispatch({ selection: EditorSelection.cursor(live.state.doc.toString().indexOf("y")) });
    expect(q(live, ".tw-math-block")).toHaveLength(0);
    expect(q(live, ".tw-math-inline")).toHaveLength(1);
    const reading = makeView("a $x¦^2$ b\n\n$$\ny\n$$\n", "reading");
    expect(q(reading, ".tw-math-inline")).toHaveLength(1);
    expect(q(reading, ".tw-math-block")).toHaveLength(1);
  });

  it("bad TeX keeps its source, marked with the first line of the error; untrusted commands render nothing clickable", async () => {
    await new Promise<void>((r) => (mathReady() ? r() : ensureMath(r)));
    const view = makeView("¦top\n\na $\\frac{$ b $\\href{javascript:alert(1)}{x}$\n\n$$\n\\begin{x}\n$$\n\nend");
    const failed = q(view, ".tw-render-failed");
    expect(failed.map((f) => f.textContent)).toEqual(["$\\frac{$", "$\\href{javascript:alert(1)}{x}$", "$$", "\\begin{x}", "$$"]);
    for (const f of failed) expect(f.getAttribute("data-tw-render-failed")).toMatch(/\S/);
    expect(view.contentDOM.querySelector("a, [href]")).toBeNull();
  });

  it("an unclosed display block runs to the end of the document and still renders", async () => {
    await new Promise<void>((r) => (mathReady() ? r() : ensureMath(r)));
    const view = makeView("¦para\n\n$$\nx + 1\n\ny");
    const blocks = editable(view.state);
    expect(blocks.map((b) => view.state.sliceDoc(b.from, b.to))).toEqual(["$$\nx + 1\n\ny"]);
    expect(q(view, ".tw-math-block")).toHaveLength(1);
  });

  it("math inside table cells renders the same way, once the converter arrives", async () => {
    const view = makeView("| a | b |\n| --- | --- |\n| $x^2$ | $\\frac{$ |\n\nend¦");
    await until(() => q(view, ".tw-table .tw-math-inline math").length === 1, "math in a cell");
    const failed = q(view, ".tw-table .tw-render-failed");
    expect(failed.map((f) => f.textContent)).toEqual(["$\\frac{$"]);
    expect(failed[0].getAttribute("data-tw-render-failed")).toMatch(/\S/);
  });

  it("a failed load is retried on the next need", async () => {
    let calls = 0;
    setMathLoader(() => (++calls === 1 ? Promise.reject(new Error("offline")) : Promise.resolve((tex: string) => `<math><mi>${tex}</mi></math>`)));
    const view = makeView("a $y$ b\n\nend¦");
    await until(() => calls === 1, "the first load");
    await new Promise((r) => setTimeout(r, 0));
    expect(q(view, ".tw-math-inline")).toHaveLength(0);
    // The next need: any rebuild that meets math again.
    view.dispatch({ changes: { from: view.state.doc.length, insert: " $z$" } });
    await until(() => q(view, ".tw-math-inline").length === 2, "math after the retry");
    expect(calls).toBe(2);
  });
});

describe("display-math blocks after edits", () => {
  // Edits that cannot change which blocks there are only move them; the others scan again. Either
  // way the blocks must be those of the edited text, placed where its own full scan places them.
  const TEXT = "Intro words here.\n\n$$\na+b\n$$\n\nMiddle paragraph text.\n\n- item\n\n  $$\n  c\n  $$\n\n> $$\n> d\n> $$\n\nLast paragraph.";
  const fresh = (text: string) => {
    const state = createEditorState(text, 0, 0, { config: { docPath: "/d/doc.md", mode: "live", host: {} }, dark: false });
    const tree = ensureSyntaxTree(state, text.length, 5000);
    expect(tree?.length).toBe(text.length);
    return state.update({}).state.field(mathBlocks).blocks;
  };
  const at = (needle: string, offset = 0) => TEXT.indexOf(needle) + offset;
  it.each([
    ["a word typed before every block", [{ from: at("words"), insert: "more " }]],
    ["a word typed after every block", [{ from: at("Last") + 4, insert: " very" }]],
    ["a word typed between blocks, then deleted", [{ from: at("Middle"), insert: "Big " }, { from: at("Middle"), to: at("Middle") + 4 }]],
    ["a block opened in a paragraph line", [{ from: at("Middle"), insert: "$$\n" }]],
    ["two dollars typed one by one at the start of a paragraph line", [{ from: at("Middle"), insert: "$" }, { from: at("Middle"), insert: "$" }]],
    ["a closing line removed", [{ from: at("+b\n$$") + 3, to: at("+b\n$$") + 6 }]],
    ["a dollar typed next to an opening line", [{ from: at("$$\na") + 2, insert: "$" }]],
    ["the list item's indentation removed before its math", [{ from: at("  $$"), to: at("  $$") + 2 }]],
    ["the quote's marker removed from its opening line", [{ from: at("> $$"), to: at("> $$") + 2 }]],
    ["a code fence opened above the blocks", [{ from: at("Intro"), insert: "```\n" }]],
    ["text typed inside a block", [{ from: at("a+b") + 1, insert: "+x" }]],
  ])("after %s, the blocks are those of the edited text", (_name, edits) => {
    const view = makeView(TEXT);
    expect(view.state.field(mathBlocks).blocks).toHaveLength(3);
    for (const e of edits) {
      view.dispatch({ changes: { from: e.from, to: "to" in e ? e.to : e.from, insert: "insert" in e ? e.insert : "" }, userEvent: "input.type" });
      ensureSyntaxTree(view.state, view.state.doc.length, 5000);
      view.dispatch({});
      expect(view.state.field(mathBlocks).blocks).toEqual(fresh(view.state.doc.toString()));
    }
  });
});
