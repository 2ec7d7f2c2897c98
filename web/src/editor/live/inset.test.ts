// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../extensions";
import { cssLen, insetOf } from "./inset";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

function stateOf(text: string) {
  const state = createEditorState(text, text.length, text.length, { config: { docPath: "/d/doc.md", mode: "live", host: {} }, dark: false });
  ensureSyntaxTree(state, state.doc.length, 5000);
  // An empty transaction takes the finished tree into the state: the parse at creation may have
  // stopped short on a busy machine, and the layout reads the state's own tree.
  return state.update({}).state;
}

/** The layers of a line as short names, its hidden text and its CSS variables. */
function layout(text: string, lineNo: number) {
  const state = stateOf(text);
  const line = state.doc.line(lineNo);
  const inset = insetOf(state, line);
  if (!inset) return null;
  const vars = Object.fromEntries(inset.style.split("; ").map((v) => v.split(": ") as [string, string]));
  return {
    layers: inset.layers.map((l) => (l.kind === "list" ? `list${l.markerLine ? "*" : ""}${l.markerChars}${l.task ? "t" : ""}` : l.kind === "callout" ? `callout:${l.type}` : l.kind)),
    hidden: inset.hidden.map(([a, b]) => JSON.stringify(state.doc.sliceString(a, b))),
    vars,
  };
}

describe("inset layout", () => {
  // [name, text, line, layers, hidden, --tw-inset]
  const cases: [string, string, number, string[], string[], string][] = [
    ["a bullet item's marker line", "- item", 1, ["list*1"], ['" "'], "2ch"],
    ["nested marker line", "- a\n  - b", 2, ["list1", "list*1"], ['"  "', '" "'], "4ch"],
    ["nested continuation", "- a\n  - b\n    cont", 3, ["list1", "list1"], ['"  "', '"  "'], "4ch"],
    ["tab-indented list", "-\ttab item\n\tcontinued", 2, ["list1"], ['"\\t"'], "2ch"],
    ["widest marker of an ordered list", "9. a\n10. b", 1, ["list*3"], ['" "'], "4ch"],
    ["task item", "- [ ] todo", 1, ["list*1t"], ['" "'], "calc(0.8125em + 3ch)"],
    ["quote in a list", "- item\n\n  > quoted", 3, ["list1", "quote"], ['"  "'], "calc(1em + 2ch + 3px)"],
    ["fence in a quote", "> ```\n> code\n> ```", 2, ["quote", "code"], [], "calc(1.75em + 3px)"],
    ["callout", "> [!tip]\n> text", 2, ["callout:tip"], [], "calc(1em + 3px)"],
    ["top-level fenced code", "```\ncode\n```", 2, ["code"], [], "0.75em"],
  ];
  it.each(cases)("%s", (_n, text, lineNo, layers, hidden, inset) => {
    const got = layout(text, lineNo)!;
    expect(got.layers).toEqual(layers);
    expect(got.hidden).toEqual(hidden);
    expect(got.vars["--tw-inset"]).toBe(inset);
  });

  it("bars and fills are placed where their container starts", () => {
    const got = layout("- item\n\n  > [!note]\n  > text", 4)!;
    expect(got.vars["--tw-inset-pos"]).toBe("2ch 0, 2ch 0");
    expect(got.vars["--tw-inset-size"]).toBe("3px 100%, calc(100% - 2ch) 100%");
    expect(got.vars["--tw-bar-1"]).toContain("#2563eb");
    expect(got.vars["--tw-fill-1"]).toContain("7%");
    // The fold toggle never lands left of the bar.
    expect(got.vars["--tw-fold-x"]).toBe("max(-1.4em, -1em)");
  });

  it.each([
    ["a lazy line of a quote", "> a\nb", 2],
    ["a plain paragraph", "just text", 1],
    ["a blank line", "a\n\nb", 2],
  ])("%s has none", (_n, text, lineNo) => {
    expect(layout(text, lineNo)).toBeNull();
  });

  it("lengths are one CSS length or a calc() of the non-zero parts, rounded", () => {
    expect(cssLen({ em: 0, ch: 0, px: 0 })).toBe("0px");
    expect(cssLen({ em: 1 / 3, ch: 0, px: 0 })).toBe("0.3333em");
    expect(cssLen({ em: -1.4, ch: 2, px: 0 })).toBe("calc(-1.4em + 2ch)");
    expect(cssLen({ em: 1, ch: -2, px: 3 })).toBe("calc(1em - 2ch + 3px)");
  });

  it("the editor hides the consumed indentation and styles the lines", () => {
    const state = stateOf("- a\n  - b\n    cont\n\nx");
    const view = new EditorView({ state, parent: document.body });
    try {
      const lines = [...view.contentDOM.querySelectorAll(".cm-line")] as HTMLElement[];
      expect(lines[2].textContent).toBe("cont");
      expect(lines[2].classList.contains("tw-inset")).toBe(true);
      expect(lines[2].classList.contains("tw-list-line")).toBe(true);
      expect(lines[1].classList.contains("tw-list-marker-line")).toBe(true);
      expect(lines[2].style.getPropertyValue("--tw-inset")).toBe("4ch");
    } finally {
      view.destroy();
    }
  });

  it("a table inside a quote or a list is inset like the lines around it; one outside is not", () => {
    for (const [text, inset] of [
      ["> | a | b |\n> |---|---|\n\nx", "calc(1em + 3px)"],
      ["- item\n\n  | a | b |\n  |---|---|\n\nx", "2ch"],
      ["| a | b |\n|---|---|\n\nx", null],
    ] as const) {
      const view = new EditorView({ state: stateOf(text), parent: document.body });
      try {
        const wrap = view.contentDOM.querySelector(".tw-table-wrap") as HTMLElement;
        expect(wrap.style.getPropertyValue("--tw-inset") || null).toBe(inset);
      } finally {
        view.destroy();
      }
    }
  });
});
