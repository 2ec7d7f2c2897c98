// @vitest-environment jsdom
// The block fields (tables, display math) move their blocks with a change that cannot make, end or
// move one, instead of scanning the whole tree again. After each edit of a table of them, the
// fields must hold what a fresh editor on the same text and selection builds from scratch.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { EditorSelection, type TransactionSpec } from "@codemirror/state";
import { EditorView, type DecorationSet } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { createEditorState } from "../extensions";
import { blockSet } from "./blocks";
import { mathBlocks } from "../math/render";
import { ensureMath, mathReady } from "../math/converter";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

beforeAll(async () => {
  await new Promise<void>((r) => (mathReady() ? r() : ensureMath(r)));
});

function makeView(text: string, anchor: number, head = anchor): EditorView {
  const state = createEditorState(text, anchor, head, { config: { docPath: "/d/doc.md", mode: "live", host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

/** A decoration set as plain data: each range with what it shows. */
function ranges(set: DecorationSet) {
  const out: unknown[] = [];
  for (let it = set.iter(); it.value; it.next()) {
    const w = it.value.spec.widget as { source?: string; html?: string; covered?: boolean } | undefined;
    out.push([it.from, it.to, w ? [w.constructor.name, w.source ?? w.html, w.covered ?? null] : it.value.spec.class]);
  }
  return out;
}

function fields(view: EditorView) {
  const t = view.state.field(blockSet);
  const m = view.state.field(mathBlocks);
  return { tables: t.blocks, tableDecos: ranges(t.decorations), math: m.blocks, mathDecos: ranges(m.decorations) };
}

const DOC = [
  "# Title", // 0
  "",
  "Intro paragraph with *emphasis* and text.",
  "",
  "$$",
  "x^2 + y^2",
  "$$",
  "",
  "Middle paragraph.",
  "",
  "| a | b |",
  "|---|---|",
  "| 1 | 2 |",
  "",
  "> quoted line",
  ">",
  "> $$z$$",
  "",
  "- item",
  "",
  "Closing paragraph.",
  "",
].join("\n");

const at = (s: string, offset = 0) => {
  const i = DOC.indexOf(s);
  if (i < 0) throw new Error(`no ${s}`);
  return i + offset;
};

// [what, the edit on DOC with the cursor at the end of "Middle paragraph."]
const EDITS: [string, (doc: string) => TransactionSpec][] = [
  ["typing in a plain paragraph", () => ({ changes: { from: at("Middle paragraph.", 6), insert: "x" }, selection: { anchor: at("Middle paragraph.", 7) } })],
  ["typing at the end of a paragraph", () => ({ changes: { from: at("Closing paragraph.", 18), insert: "yz" } })],
  ["deleting inside a paragraph", () => ({ changes: { from: at("Intro paragraph", 0), to: at("Intro paragraph", 6) } })],
  ["typing inside display math", () => ({ changes: { from: at("x^2", 1), insert: "1" } })],
  ["typing a dollar sign that opens display math", () => ({ changes: { from: at("Middle paragraph."), insert: "$$" } })],
  ["removing a closing dollar line", () => ({ changes: { from: at("y^2\n$$", 3), to: at("y^2\n$$", 6) } })],
  ["typing on the line before display math", () => ({ changes: { from: at("$$\nx^2", -1), insert: "a" } })],
  ["typing a fence before display math", () => ({ changes: { from: at("Intro"), insert: "```\n" } })],
  ["typing a fence on a line of its own", () => ({ changes: { from: at("Intro"), to: at("Intro paragraph with *emphasis* and text."), insert: "```" } })],
  ["typing a bar that makes a table row", () => ({ changes: { from: at("Middle paragraph.", 17), insert: " | c" } })],
  ["typing inside a table", () => ({ changes: { from: at("| 1 |", 2), insert: "9" } })],
  ["removing a table's delimiter row", () => ({ changes: { from: at("|---|---|\n"), to: at("|---|---|\n", 10) } })],
  ["joining a paragraph with the math below", () => ({ changes: { from: at("Middle paragraph.", 17), to: at("| a |") } })],
  ["breaking a line in a paragraph", () => ({ changes: { from: at("Middle paragraph.", 6), insert: "\n" } })],
  ["typing a list marker", () => ({ changes: { from: at("Closing"), insert: "- " } })],
  ["typing a quote marker before math in a quote", () => ({ changes: { from: at("Closing"), insert: "> " } })],
  ["two edits in one transaction", () => ({ changes: [{ from: at("Intro"), insert: "q" }, { from: at("Closing"), insert: "w" }] })],
  ["moving the cursor into display math", () => ({ selection: { anchor: at("x^2", 1) } })],
  ["typing with the cursor moving into display math", () => ({ changes: { from: at("Middle"), insert: "m" }, selection: { anchor: at("x^2", 2) } })],
  ["selecting across a whole table", () => ({ selection: EditorSelection.range(at("| a |") - 1, at("| 1 | 2 |", 10)) })],
  ["replacing the whole text", (doc) => ({ changes: { from: 0, to: doc.length, insert: "$$\na\n$$\n\n| x |\n|---|\n" } })],
];

describe("block fields after an edit", () => {
  it.each(EDITS)("%s: equal to a build from scratch", (_what, edit) => {
    // The comparison holds for a tree the edit's own parse took to the end, as it does for a text
    // this short unless the parse ran out of its time slice (a busy machine, code not yet
    // compiled): then the edit is made again on a fresh editor.
    let view = makeView(DOC, at("Middle paragraph.", 17));
    view.dispatch(edit(DOC));
    for (let tries = 1; tries < 10 && !syntaxTreeAvailable(view.state, view.state.doc.length); tries++) {
      view = makeView(DOC, at("Middle paragraph.", 17));
      view.dispatch(edit(DOC));
    }
    expect(syntaxTreeAvailable(view.state, view.state.doc.length)).toBe(true);
    const sel = view.state.selection.main;
    const fresh = makeView(view.state.doc.toString(), sel.anchor, sel.head);
    expect(fields(view)).toEqual(fields(fresh));
  });

  it("keeps both kinds of blocks through a run of typed keys", () => {
    const view = makeView(DOC, at("Middle paragraph.", 17));
    const before = fields(view);
    expect(before.math.length).toBe(2);
    expect(before.tables.length).toBe(1);
    for (const ch of "typed text") {
      const pos = view.state.selection.main.head;
      view.dispatch({ changes: { from: pos, insert: ch }, selection: { anchor: pos + 1 }, userEvent: "input.type" });
    }
    const sel = view.state.selection.main;
    expect(fields(view)).toEqual(fields(makeView(view.state.doc.toString(), sel.anchor, sel.head)));
    // The blocks after the typed text moved by its length.
    expect(fields(view).tables[0].from).toBe(before.tables[0].from + "typed text".length);
  });
});
