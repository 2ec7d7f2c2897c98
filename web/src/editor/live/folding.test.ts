// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree, foldable, foldedRanges } from "@codemirror/language";
import { createEditorState } from "../extensions";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function stateOf(text: string): EditorState {
  const state = createEditorState(text, 0, 0, { config: { docPath: "/d/a.md", mode: "source", host: {} }, dark: false });
  ensureSyntaxTree(state, text.length, 5000);
  // An empty transaction takes the finished tree into the state.
  return state.update({}).state;
}

/** The folded text of the line holding `marker`, as [first line end, fold end] slices of the text. */
function foldOf(text: string, marker: string): string | null {
  const state = stateOf(text);
  const line = state.doc.lineAt(text.indexOf(marker));
  const r = foldable(state, line.from, line.to);
  return r ? text.slice(r.from, r.to) : null;
}

describe("fold ranges", () => {
  it.each([
    ["a heading folds its section up to its last non-blank line", "# A\n\ntext\n\nmore\n\n\n# B\n", "# A", "\n\ntext\n\nmore"],
    ["a heading's section holds its subsections", "# A\n## Sub\nx\n# B\n", "# A", "\n## Sub\nx"],
    ["an empty section does not fold", "# A\n\n# B\nx\n", "# A", null],
    ["a heading in a code block does not fold", "```\n# no\nx\n```\n", "# no", null],
    ["a list item folds its further lines", "- one\n  more\n  - child\n- two\n", "- one", "\n  more\n  - child"],
    ["a one-line item does not fold", "- one\n- two\n", "- one", null],
    ["a table folds to its first line", "| a |\n|---|\n| b |\n", "| a |", "\n|---|\n| b |"],
    ["a paragraph does not fold", "just\ntext\n", "just", null],
  ])("%s", (_n, text, marker, want) => {
    expect(foldOf(text, marker)).toBe(want);
  });
});

describe("fold toggles", () => {
  it("foldable lines get a toggle that folds and unfolds; the folded range shows the placeholder", () => {
    const text = "# A\n\ntext\n\n- one\n  two\n- three\n";
    const view = new EditorView({ state: stateOf(text), parent: document.body });
    views.push(view);
    view.dispatch({});
    const lines = () => [...view.contentDOM.querySelectorAll(".cm-line")];
    expect(lines()[0].classList.contains("tw-fold-heading")).toBe(true);
    expect(lines()[4].classList.contains("tw-fold-list")).toBe(true);
    expect(lines()[6].classList.contains("tw-fold-list")).toBe(false);
    const toggle = lines()[0].querySelector(".tw-fold-toggle") as HTMLElement;
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    toggle.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    let folded = 0;
    foldedRanges(view.state).between(0, text.length, (from, to) => {
      folded++;
      expect(text.slice(from, to)).toBe("\n\ntext\n\n- one\n  two\n- three");
    });
    expect(folded).toBe(1);
    expect(view.contentDOM.querySelector(".tw-fold-placeholder")!.textContent).toBe("…");
    const again = view.contentDOM.querySelector(".tw-fold-toggle") as HTMLElement;
    expect(again.getAttribute("aria-expanded")).toBe("false");
    again.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(foldedRanges(view.state).size).toBe(0);
  });
});
