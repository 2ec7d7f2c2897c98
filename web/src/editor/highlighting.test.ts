// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorState, StateField, type Range as DecoRange } from "@codemirror/state";
import { Decoration, EditorView, WidgetType, type DecorationSet } from "@codemirror/view";
import { HighlightStyle, LanguageDescription, ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { markdown } from "@codemirror/lang-markdown";
import { javascript } from "@codemirror/lang-javascript";
import { highlightTree, styleTags, tags as t } from "@lezer/highlight";
import { JOIN_GAP, highlightPlugin, highlightRange, highlightRanges } from "./highlighting";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

describe("highlightRanges", () => {
  const cases: [string, [number, number][], [number, number][]][] = [
    ["none", [], []],
    ["one", [[5, 90]], [[5, 90]]],
    ["close ranges joined", [[0, 10], [40, 60], [70, 80]], [[0, 80]]],
    ["a gap of exactly the limit joined", [[0, 10], [10 + JOIN_GAP, 20 + JOIN_GAP]], [[0, 20 + JOIN_GAP]]],
    ["a wider gap kept", [[0, 10], [11 + JOIN_GAP, 20 + JOIN_GAP], [30 + JOIN_GAP, 40 + JOIN_GAP]], [[0, 10], [11 + JOIN_GAP, 40 + JOIN_GAP]]],
  ];
  it.each(cases)("%s", (_what, visible, expected) => {
    expect(highlightRanges(visible.map(([from, to]) => ({ from, to }))).map((r) => [r.from, r.to])).toEqual(expected);
  });
});

class Block extends WidgetType {
  toDOM() {
    return document.createElement("div");
  }
}

/** Lines replaced by block widgets (as tables are in the live preview): they split the visible ranges. */
const blockLines = StateField.define<DecorationSet>({
  create: (s) => blocksOf(s),
  update: (_v, tr) => blocksOf(tr.state),
  provide: (f) => EditorView.decorations.from(f),
});
function blocksOf(state: EditorState): DecorationSet {
  const out: DecoRange<Decoration>[] = [];
  for (let n = 1; n <= state.doc.lines; n++) {
    const line = state.doc.line(n);
    if (line.text.startsWith("|")) out.push(Decoration.replace({ widget: new Block(), block: true }).range(line.from, line.to));
  }
  return Decoration.set(out);
}

const style = HighlightStyle.define([
  { tag: t.heading, class: "h" },
  { tag: t.emphasis, class: "em" },
  { tag: t.strong, class: "strong" },
  { tag: t.monospace, class: "mono" },
  { tag: t.link, class: "link" },
  { tag: t.processingInstruction, class: "pi" },
]);
const plugin = highlightPlugin(style);

/** The class at each position of a range, from a mark set or a highlighter's spans. */
function classes(from: number, to: number, spans: [number, number, string][]): string[] {
  const out = new Array<string>(to - from).fill("");
  for (const [a, b, cls] of spans) for (let p = Math.max(a, from); p < Math.min(b, to); p++) out[p - from] = cls;
  return out;
}

function marks(view: EditorView): [number, number, string][] {
  const out: [number, number, string][] = [];
  const set = view.plugin(plugin)!.decorations;
  for (let it = set.iter(); it.value; it.next()) out.push([it.from, it.to, it.value.spec.class as string]);
  return out;
}

const TEXT = [
  "# Heading one",
  "",
  "Some *emphasis* and **strong** text with `code` and a [link](https://example.com).",
  "| table line hidden by a widget with *emphasis* |",
  "## Heading **two**",
  "",
  // Wider than the gap that is joined: highlighted as a range of its own on either side.
  `| another *hidden* line ${"x".repeat(JOIN_GAP)} |`,
  "",
  "Closing *words* and `more code`.",
].join("\n");

describe("highlighting of the lines in view", () => {
  it("marks every visible range as a highlighter of that range alone does, before and after an edit", () => {
    const view = new EditorView({ state: EditorState.create({ doc: TEXT, extensions: [markdown(), blockLines, plugin] }), parent: document.body });
    views.push(view);
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    const check = () => {
      expect(view.visibleRanges.length).toBeGreaterThan(1);
      for (const { from, to } of view.visibleRanges) {
        const expected: [number, number, string][] = [];
        highlightTree(syntaxTree(view.state), style, (a, b, cls) => expected.push([a, b, cls]), from, to);
        expect(expected.length).toBeGreaterThan(0);
        expect(classes(from, to, marks(view))).toEqual(classes(from, to, expected));
      }
    };
    check();
    view.dispatch({ changes: { from: TEXT.indexOf("Closing"), insert: "**Bold** " } });
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    check();
    expect(marks(view).some(([a, b, cls]) => cls === "strong" && view.state.sliceDoc(a, b).includes("Bold"))).toBe(true);
  });
});

describe("highlightRange", () => {
  const jsStyle = HighlightStyle.define([
    { tag: t.heading, class: "h" },
    { tag: t.emphasis, class: "em" },
    { tag: t.strong, class: "strong" },
    { tag: t.quote, class: "quote" },
    { tag: t.keyword, class: "kw" },
    { tag: t.string, class: "str" },
    { tag: t.meta, class: "meta" },
    { tag: t.processingInstruction, class: "pi" },
  ]);
  const withCode = markdown({ codeLanguages: [LanguageDescription.of({ name: "javascript", alias: ["js"], support: javascript() })] });
  // A dialect whose top node carries a style of its own, inherited by every block.
  const styledTop = markdown({ extensions: [{ props: [styleTags({ "Document/...": t.meta })] }] });
  const DOC = [
    "# Title with *emphasis*",
    "",
    "> a quote with **strong** words",
    "> and a second line",
    "",
    "- item *one*",
    "  - nested **two**",
    "",
    "```js",
    "const s = 'text'; if (s) return;",
    "```",
    "",
    "Closing *words*.",
    "",
  ].join("\n");
  const spans = (tree: Parameters<typeof highlightTree>[0], from: number, to: number, walk: typeof highlightRange) => {
    const out: [number, number, string][] = [];
    walk(tree, jsStyle, (a, b, cls) => out.push([a, b, cls]), from, to);
    return out;
  };
  const cases: [string, ReturnType<typeof markdown>, string, number, number, number?][] = [
    ["the whole document", withCode, DOC, 0, DOC.length],
    ["from inside the quote to inside the list", withCode, DOC, DOC.indexOf("strong"), DOC.indexOf("nested") + 3],
    ["inside the fenced code (another language's tree)", withCode, DOC, DOC.indexOf("'text'") + 2, DOC.indexOf("return")],
    ["from a blank gap between blocks into the next", withCode, DOC, DOC.indexOf("\n\n> a") + 1, DOC.indexOf("strong")],
    ["across the end of a partial parse", withCode, DOC.repeat(400), DOC.length * 100 - 400, DOC.length * 150, DOC.length * 100],
    ["a top node with a style of its own", styledTop, DOC, DOC.indexOf("item"), DOC.indexOf("Closing") + 8],
    ["an empty document", withCode, "", 0, 0],
  ];
  it.each(cases)("%s: the spans of a walk over the whole tree", (_what, lang, doc, from, to, parsedTo) => {
    const state = EditorState.create({ doc, extensions: [lang] });
    const tree = ensureSyntaxTree(state, parsedTo ?? doc.length, 5000)!;
    if (parsedTo !== undefined) expect(tree.length).toBeLessThan(doc.length);
    const expected = spans(tree, from, to, highlightTree);
    if (doc.length > 0) expect(expected.length).toBeGreaterThan(0);
    expect(spans(tree, from, to, highlightRange)).toEqual(expected);
  });
});
