// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { Transaction } from "@codemirror/state";
import { createEditorState, reconfigure } from "../extensions";
import type { EditorMode } from "../handle";
import { createIpcDouble, type IpcDouble } from "../../lib/ipcDouble";
import { setIpcBackend } from "../../lib/ipc";
import { manualScheduler, type ManualScheduler } from "../../lib/testScheduler";
import { runCommand } from "../../lib/commands";
import { registerCatalogue } from "../../commands/catalogue";
import { activeCellEditor, openCell } from "../tables/cellEditor";
import { misspellingAt, resetSpellState, setSpellScheduler, spellCacheSize, spellMarksOf, spellSuggestions, SPELL_CACHE_MAX } from "./index";
import { resetSpellingSwitch } from "./switch";
import { spellCommands } from "./commands";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

let ipc: IpcDouble;
let clock: ManualScheduler;
const views: EditorView[] = [];

function setup(opts: { spelling?: boolean; capable?: boolean | null } = {}): void {
  const caps = opts.capable === null ? { agentBridge: true } : { agentBridge: true, spellCheck: opts.capable ?? true };
  ipc = createIpcDouble({ settings: { check_spelling: opts.spelling ?? true }, responses: { capabilities: caps } });
  setIpcBackend(ipc);
}

beforeEach(() => {
  resetSpellingSwitch();
  resetSpellState();
  clock = manualScheduler();
  setSpellScheduler(clock);
  setup();
});

afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
  vi.restoreAllMocks();
});

/** Lets every pending promise chain (the double's answers included) run to its end. */
async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

async function makeView(text: string, mode: EditorMode = "source"): Promise<EditorView> {
  const state = createEditorState(text, 0, 0, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  await settle(); // the setting and the capability are read
  return view;
}

/**
 * Advances the clock past the pause and lets the run finish. The editor parses an edit within a
 * time budget and leaves the rest to a real timer this test never waits for; on a loaded machine the
 * budget can run out even on a few words, and the check then sees only part of the text. So every
 * live view's tree is brought to the end of its text first, as the background parse would.
 */
async function pass(ms = 400): Promise<void> {
  for (const v of views) {
    if (!v.dom.isConnected) continue;
    const tree = ensureSyntaxTree(v.state, v.state.doc.length, 5000);
    if (tree && tree !== syntaxTree(v.state)) v.dispatch({});
  }
  clock.advance(ms);
  await settle();
}

const sent = () => ipc.callsOf("spell_check_paragraphs").flatMap((c) => c.args.paragraphs as string[]);
const marked = (view: EditorView) => spellMarksOf(view.state).map((m) => view.state.sliceDoc(m.from, m.to));

describe("what is sent", () => {
  it("sends only text: code, URLs, tables, HTML, link labels and titles, digits never", async () => {
    const doc = [
      "Teh `wrod inline` text, see https://teh.example/wrod and <https://wrod.org/x>.", // 0
      "",
      "```",
      "teh fenced",
      "```",
      "",
      "    teh indented",
      "",
      "| head | teh |",
      "|------|-----|",
      "| wrod | x   |",
      "",
      "12345 678, 9.",
      "",
      '[a recieve link][ref] and [inline](http://x.y "wrod title") <span class="teh">x</span> <!-- wrod -->',
      "",
      "[ref]: http://teh.example",
      "",
      "<div>",
      "teh block",
      "</div>",
      "",
      "## A speling heading",
    ].join("\n");
    const view = await makeView(doc);
    await pass();
    const paragraphs = sent();
    expect(paragraphs).toHaveLength(3);
    // Each unit keeps its block's length: offsets into it are offsets into the document.
    const blanked = (line: string, ...parts: string[]) => parts.reduce((l, p) => l.replace(p, " ".repeat(p.length)), line);
    expect(paragraphs[0]).toBe(blanked(doc.split("\n")[0], "`wrod inline`", "https://teh.example/wrod", "<https://wrod.org/x>"));
    expect(paragraphs[1].length).toBe(doc.split("\n")[14].length);
    for (const banned of ["`", "http", "wrod", "ref]", "span", "<!--", "title"]) expect(paragraphs[1]).not.toContain(banned);
    expect(paragraphs[1]).toContain("[a recieve link]");
    expect(paragraphs[2]).toBe("## A speling heading");
    expect(paragraphs.join("|")).not.toMatch(/12345|fenced|indented|teh block|\bhead\b/);
    expect(marked(view)).toEqual(["Teh", "recieve", "speling"]);
  });

  it("leaves front matter, display math and inline math out", async () => {
    const view = await makeView("---\ntitle: teh wrod\n---\n\nSome $teh + x$ text teh\n\n$$\nwrod teh\n$$\n");
    await pass();
    expect(sent()).toEqual(["Some " + " ".repeat(9) + " text teh"]);
    expect(marked(view)).toEqual(["teh"]);
  });

  it("blanks an unpaired surrogate, keeps a pair, and asks nothing for a unit without letters", async () => {
    await makeView("teh \uD800 wrod \uDC00x \uD83D\uDE00 ok\n\n\uD800 1 2\n");
    await pass();
    expect(sent()).toEqual(["teh   wrod  x \uD83D\uDE00 ok"]);
  });

  it("asks for each uncached unit once, and nothing again for a unit already answered", async () => {
    const view = await makeView("same teh\n\nsame teh\n\nother");
    await pass();
    expect(sent()).toEqual(["same teh", "other"]);
    expect(spellMarksOf(view.state)).toEqual([
      { from: 5, to: 8 },
      { from: 15, to: 18 },
    ]);
    view.dispatch({ changes: { from: view.state.doc.length, insert: " words" } });
    await pass();
    expect(ipc.callsOf("spell_check_paragraphs").map((c) => c.args.paragraphs)).toEqual([["same teh", "other"], ["other words"]]);
  });

  it("uses one positive document id per view and closes it when the view goes", async () => {
    const a = await makeView("teh");
    const b = await makeView("wrod");
    await pass();
    const ids = ipc.callsOf("spell_check_paragraphs").map((c) => c.args.doc);
    expect(new Set(ids).size).toBe(2);
    for (const id of ids) expect(id).toBeGreaterThan(0);
    a.destroy();
    b.destroy();
    await settle();
    expect(ipc.callsOf("spell_close_document").map((c) => c.args.doc).sort()).toEqual([...ids].sort());
  });
});

describe("timing and marks", () => {
  it("checks 400 ms after the last change, each change restarting the pause", async () => {
    const view = await makeView("good words");
    await pass();
    expect(sent()).toEqual(["good words"]);
    view.dispatch({ changes: { from: 10, insert: " teh" } });
    await pass(300);
    view.dispatch({ changes: { from: 14, insert: " x" } });
    await pass(399);
    expect(sent()).toHaveLength(1);
    await pass(1);
    expect(sent()).toEqual(["good words", "good words teh x"]);
    expect(marked(view)).toEqual(["teh"]);
  });

  it("drops the mark an edit touches at once and keeps the others where they moved to", async () => {
    const view = await makeView("a teh b wrod c");
    await pass();
    expect(marked(view)).toEqual(["teh", "wrod"]);
    view.dispatch({ changes: { from: 4, insert: "x" }, userEvent: "input.type" }); // te|h → texh
    expect(marked(view)).toEqual(["wrod"]);
    view.dispatch({ changes: { from: 0, insert: "zz " } });
    expect(marked(view)).toEqual(["wrod"]);
    // Typing right after a word touches it too.
    view.dispatch({ changes: { from: view.state.doc.length - 2, insert: "s" } });
    expect(marked(view)).toEqual([]);
    await pass();
    expect(sent().at(-1)).toBe("zz a texh b wrods c");
    expect(marked(view)).toEqual([]);
  });

  it("ignores a late answer to an older run", async () => {
    const view = await makeView("teh here");
    const pending: ((v: unknown) => void)[] = [];
    ipc.respond("spell_check_paragraphs", () => new Promise((resolve) => pending.push(resolve)));
    await pass(0);
    expect(pending).toHaveLength(1); // the first run is waiting
    // Off and on again: a newer run starts while the first one's answer is still out.
    ipc.emit("tw:settings-changed", { check_spelling: false });
    ipc.emit("tw:settings-changed", { check_spelling: true });
    await pass(0);
    expect(pending).toHaveLength(2);
    pending[1]([[{ from: 0, to: 3 }]]);
    await settle();
    expect(marked(view)).toEqual(["teh"]);
    pending[0]([[{ from: 4, to: 8 }]]);
    await settle();
    expect(marked(view)).toEqual(["teh"]);
  });

  it("ignores an answer that comes after the text changed", async () => {
    const view = await makeView("teh here");
    let answer: (v: unknown) => void = () => {};
    ipc.respond("spell_check_paragraphs", () => new Promise((resolve) => (answer = resolve)));
    await pass(0);
    view.dispatch({ changes: { from: 0, insert: "zzzz " } });
    answer([[{ from: 0, to: 3 }]]);
    await settle();
    expect(spellMarksOf(view.state)).toEqual([]);
  });

  it("survives 10,000 misspellings in one paragraph", async () => {
    const view = await makeView(Array(10_000).fill("teh").join(" "));
    await pass();
    const marks = spellMarksOf(view.state);
    expect(marks).toHaveLength(10_000);
    expect(marks[9_999]).toEqual({ from: 39_996, to: 39_999 });
  }, 60_000);
});

describe("bad answers", () => {
  const cases: [string, unknown][] = [
    ["too few lists", [[{ from: 0, to: 3 }]]],
    ["too many lists", [[], [], []]],
    ["not a list", { from: 0, to: 3 }],
    ["null", null],
  ];
  it.each(cases)("an answer with %s changes no marks and throws nothing", async (_name, answer) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = await makeView("teh\n\nwrod");
    await pass();
    expect(marked(view)).toEqual(["teh", "wrod"]);
    ipc.respond("spell_check_paragraphs", answer);
    view.dispatch({ changes: { from: 0, insert: "x" } });
    view.dispatch({ changes: { from: view.state.doc.length, insert: "y" } });
    await pass();
    expect(spellMarksOf(view.state)).toEqual([]);
    expect(errors).toHaveBeenCalled();
    // The next answer of the right shape marks again.
    ipc.respond("spell_check_paragraphs", (args: Record<string, unknown>) => (args.paragraphs as string[]).map(() => [{ from: 1, to: 4 }]));
    view.dispatch({ changes: { from: 0, insert: "z" } });
    await pass();
    expect(spellMarksOf(view.state)).toHaveLength(2);
  });

  it("keeps only the well-formed misses inside the unit", async () => {
    ipc.respond("spell_check_paragraphs", [[{ from: 0, to: 3 }, { from: -1, to: 2 }, { from: 5, to: 99 }, { from: 4, to: 4 }, "x", { from: 1.5, to: 3 }, { from: 4, to: 8 }]]);
    const view = await makeView("teh wrod");
    await pass();
    expect(marked(view)).toEqual(["teh", "wrod"]);
  });

  it("a failing check is logged and marks nothing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    ipc.fail("spell_check_paragraphs", { code: "X", params: {} });
    const view = await makeView("teh");
    await pass();
    expect(spellMarksOf(view.state)).toEqual([]);
    expect(errors).toHaveBeenCalled();
  });
});

describe("when spelling is on", () => {
  it.each([
    ["the setting is off", { spelling: false }],
    ["the capability is false", { capable: false }],
    ["the capability is absent", { capable: null }],
  ] as const)("checks nothing when %s", async (_name, opts) => {
    setup(opts);
    const view = await makeView("teh");
    await pass();
    expect(sent()).toEqual([]);
    expect(spellMarksOf(view.state)).toEqual([]);
  });

  it("switching off clears the marks and the cache at once; switching on checks again", async () => {
    const view = await makeView("teh");
    await pass();
    expect(marked(view)).toEqual(["teh"]);
    ipc.emit("tw:settings-changed", { check_spelling: false });
    expect(spellMarksOf(view.state)).toEqual([]);
    expect(spellCacheSize()).toBe(0);
    ipc.emit("tw:settings-changed", { check_spelling: true });
    await pass(0);
    expect(marked(view)).toEqual(["teh"]);
    expect(sent()).toEqual(["teh", "teh"]);
  });

  it("reading mode shows none and asks nothing; back to live checks again", async () => {
    const reading = await makeView("teh", "reading");
    await pass();
    expect(sent()).toEqual([]);
    expect(spellMarksOf(reading.state)).toEqual([]);

    const live = await makeView("wrod", "live");
    await pass();
    expect(marked(live)).toEqual(["wrod"]);
    reconfigure(live, { docPath: "/d/doc.md", mode: "reading", host: {} });
    expect(spellMarksOf(live.state)).toEqual([]);
    await pass();
    expect(spellMarksOf(live.state)).toEqual([]);
    reconfigure(live, { docPath: "/d/doc.md", mode: "live", host: {} });
    await pass();
    expect(marked(live)).toEqual(["wrod"]);
  });

  it("the cache holds at most its limit, the oldest dropped first", async () => {
    const lines = Array.from({ length: SPELL_CACHE_MAX + 10 }, (_, i) => `word${i} teh`);
    const view = await makeView("");
    // Only visible units are checked: show the units ten at a time.
    for (let i = 0; i < lines.length; i += 10) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: lines.slice(i, i + 10).join("\n\n") } });
      ensureSyntaxTree(view.state, view.state.doc.length, 5000);
      view.dispatch({});
      await pass();
    }
    expect(new Set(sent()).size).toBe(lines.length);
    expect(spellCacheSize()).toBeLessThanOrEqual(SPELL_CACHE_MAX);
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: lines[0] } });
    await pass();
    expect(sent().filter((p) => p === lines[0])).toHaveLength(2); // dropped, so asked again
  }, 60_000);
});

describe("suggestions and replacing", () => {
  beforeEach(() => registerCatalogue(spellCommands(), { insideShell: true }));

  it("offers at most five words for the unit around the miss, with offsets inside the unit", async () => {
    const view = await makeView("# Title\n\nsome wrod here");
    await pass();
    const miss = misspellingAt(view, 16)!;
    expect(view.state.sliceDoc(miss.from, miss.to)).toBe("wrod");
    expect(await spellSuggestions(view, miss)).toEqual(["word", "wood", "rod", "wrong", "prod"]);
    const q = ipc.callsOf("spell_suggestions")[0].args;
    expect(q).toMatchObject({ paragraph: "some wrod here", from: 5, to: 9 });
    expect(q.doc).toBe(ipc.callsOf("spell_check_paragraphs")[0].args.doc);
    ipc.respond("spell_suggestions", ["a", "b", 3, "c", "d", "e", "f", "g"]);
    expect(await spellSuggestions(view, miss)).toEqual(["a", "b", "c", "d", "e"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    ipc.fail("spell_suggestions", "broken");
    expect(await spellSuggestions(view, miss)).toEqual([]);
  });

  it("edit.spellReplace replaces the miss starting at pos and puts the cursor after it", async () => {
    const view = await makeView("some wrod here");
    await pass();
    expect(runCommand("edit.spellReplace", { editor: view, pos: 6, text: "word" })).toBe(true);
    expect(view.state.doc.toString()).toBe("some wrod here"); // not the start of the miss
    expect(runCommand("edit.spellReplace", { editor: view, pos: 5, text: "word" })).toBe(true);
    await settle();
    expect(view.state.doc.toString()).toBe("some word here");
    expect(view.state.selection.main.head).toBe(9);
  });

  it("edit.spellReplace is disabled in reading mode and hidden without its context", async () => {
    const view = await makeView("some wrod here", "reading");
    expect(runCommand("edit.spellReplace", { editor: view, pos: 5, text: "word" })).toBe(false);
    expect(runCommand("edit.spellReplace", { editor: view, pos: 5 })).toBe(false);
    expect(view.state.doc.toString()).toBe("some wrod here");
  });
});

describe("table cells", () => {
  it("a table is checked only through the open cell's editor, under the host's document id", async () => {
    const text = "Intro teh\n\n| a | b |\n|---|---|\n| wrod x | y |\n";
    const view = await makeView(text, "live");
    await pass();
    expect(sent()).toEqual(["Intro teh"]);
    openCell(view, text.indexOf("|"), 1, 0, "end");
    await pass(0);
    const cell = activeCellEditor(view)!.inner;
    expect(marked(cell)).toEqual(["wrod"]);
    const calls = ipc.callsOf("spell_check_paragraphs");
    expect(calls[1].args).toEqual({ doc: calls[0].args.doc, paragraphs: ["wrod x"] });
    expect(spellMarksOf(view.state).map((m) => view.state.sliceDoc(m.from, m.to))).toEqual(["teh"]);
    // Typing into the cell's misspelling drops its mark at once.
    cell.dispatch({ changes: { from: 2, insert: "o" }, userEvent: "input.type" });
    expect(spellMarksOf(cell.state)).toEqual([]);
  });
});

// The user event of a replacement, read from the transaction itself.
describe("replacement transaction", () => {
  it("carries the user event input.spellcheck", async () => {
    registerCatalogue(spellCommands(), { insideShell: true });
    const seen: (string | undefined)[] = [];
    const state = createEditorState("a teh", 0, 0, { config: { docPath: "/d/doc.md", mode: "source", host: {} }, dark: false });
    const view = new EditorView({
      state,
      parent: document.body,
      dispatchTransactions: (trs, v) => {
        for (const tr of trs) if (tr.docChanged) seen.push(tr.annotation(Transaction.userEvent));
        v.update(trs);
      },
    });
    views.push(view);
    await settle();
    await pass();
    runCommand("edit.spellReplace", { editor: view, pos: 2, text: "the" });
    await settle();
    expect(view.state.doc.toString()).toBe("a the");
    expect(seen).toEqual(["input.spellcheck"]);
  });
});
