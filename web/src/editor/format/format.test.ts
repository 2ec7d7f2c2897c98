// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditorSelection, EditorState, StateEffect } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { runCommandAndWait, setClipboardWriter } from "../../lib/commands";
import { registerCatalogue } from "../../commands/catalogue";
import { notices } from "../../lib/notices";
import { formatCommands, markCommands } from "./commands";
import { copyPlain, setCutClipboardWriter } from "./copy";
import { frontMatterLine } from "./frontMatter";
import { plainTextOf } from "./plainText";
import { copyRanges } from "./ranges";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

// Selections in the fixtures: "«" and "»" around a selected range (anchor, head), "¦" an empty
// cursor; several may appear.
function parseMarked(marked: string): { text: string; ranges: { anchor: number; head: number }[] } {
  let text = "";
  const ranges: { anchor: number; head: number }[] = [];
  let open = -1;
  for (const ch of marked) {
    if (ch === "«") open = text.length;
    else if (ch === "»") {
      ranges.push({ anchor: open, head: text.length });
      open = -1;
    } else if (ch === "¦") ranges.push({ anchor: text.length, head: text.length });
    else text += ch;
  }
  return { text, ranges };
}

function showMarked(view: EditorView): string {
  const text = view.state.doc.toString();
  const inserts: [number, string][] = [];
  for (const r of view.state.selection.ranges) {
    if (r.empty) inserts.push([r.from, "¦"]);
    else inserts.push([r.from, "«"], [r.to, "»"]);
  }
  inserts.sort((a, b) => b[0] - a[0]);
  let out = text;
  for (const [at, s] of inserts) out = out.slice(0, at) + s + out.slice(at);
  return out;
}

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(marked: string, mode: EditorMode = "source"): EditorView {
  const { text, ranges } = parseMarked(marked);
  const state = createEditorState(text, 0, 0, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  // The fixtures may hold several ranges.
  view.dispatch({ effects: StateEffect.appendConfig.of(EditorState.allowMultipleSelections.of(true)) });
  view.dispatch({
    selection: EditorSelection.create(
      ranges.length ? ranges.map((r) => EditorSelection.range(r.anchor, r.head)) : [EditorSelection.cursor(0)],
    ),
  });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  views.push(view);
  return view;
}

let clipboard: string | null = null;
let failWrites = false;
const writer = async (text: string) => {
  if (failWrites) throw new Error("clipboard refused");
  clipboard = text;
};

beforeEach(() => {
  clipboard = null;
  failWrites = false;
  setClipboardWriter(writer);
  setCutClipboardWriter(writer);
  registerCatalogue([...formatCommands(), ...markCommands()], { insideShell: true });
});

const run = (id: string, view: EditorView) => runCommandAndWait(id, { editor: view });

describe("mark toggles", () => {
  it.each([
    // [command, before, after]
    ["edit.bold", "a «word» b", "a **«word»** b"],
    ["edit.bold", "a **w¦ord** b", "a w¦ord b"],
    ["edit.bold", "a «**word**» b", "a «word» b"],
    ["edit.bold", "a **«word»** b", "a «word» b"],
    ["edit.bold", "a ¦ b", "a **¦** b"],
    ["edit.bold", "a **¦** b", "a ¦ b"],
    ["edit.bold", "a ***¦*** b", "a *****¦***** b"],
    ["edit.italic", "a «word» b", "a *«word»* b"],
    ["edit.italic", "a *wo¦rd* b", "a wo¦rd b"],
    ["edit.italic", "a *¦* b", "a ¦ b"],
    ["edit.italic", "a **¦** b", "a ***¦*** b"],
    ["edit.strikethrough", "«gone»", "~~«gone»~~"],
    ["edit.strikethrough", "~~go¦ne~~", "go¦ne"],
    ["edit.strikethrough", "~~¦~~", "¦"],
    ["edit.inlineCode", "call «f()» now", "call `«f()»` now"],
    ["edit.inlineCode", "call `f¦()` now", "call f¦() now"],
    // across the lines of one paragraph, on and off
    ["edit.bold", "«one\ntwo»", "**«one\ntwo»**"],
    ["edit.bold", "**one\nt¦wo**", "one\nt¦wo"],
    // every range on its own
    ["edit.bold", "«a» and **b¦**", "**«a»** and b¦"],
    // a cursor touching an element from outside does not remove its marks
    ["edit.bold", "¦**word**", "**¦****word**"],
  ])("%s: %j → %j", async (id, before, after) => {
    const view = makeView(before);
    expect(await run(id, view)).toBe(true);
    expect(showMarked(view)).toBe(after);
  });

  it("a read-only editor ignores the toggles", async () => {
    const view = makeView("a «word» b", "reading");
    await run("edit.bold", view);
    expect(view.state.doc.toString()).toBe("a word b");
  });
});

describe("insertions", () => {
  it.each([
    // [type, before, after]
    ["Note", "para¦graph\nmore\n\nnext", "paragraph\nmore\n\n> [!NOTE]\n> ¦\n\nnext"],
    ["Tip", "end¦", "end\n\n> [!TIP]\n> ¦\n"],
    ["Warning", "¦", "> [!WARNING]\n> ¦\n"],
    ["Caution", "a\n\n¦\n\nb", "a\n\n> [!CAUTION]\n> ¦\n\nb"],
    ["Important", "a\n¦\nb", "a\n\n> [!IMPORTANT]\n> ¦\n\nb"],
    ["Note", "¦\n\nb", "> [!NOTE]\n> ¦\n\nb"],
  ])("callout %s: %j → %j", async (type, before, after) => {
    const view = makeView(before);
    await run(`edit.insertCallout${type}`, view);
    expect(showMarked(view)).toBe(after);
  });

  it.each([
    ["see «docs» here", "see [docs](¦) here"],
    ["¦", "[](¦)"],
    ["«a» and «b»", "[a](¦) and [b](¦)"],
  ])("link: %j → %j", async (before, after) => {
    const view = makeView(before);
    await run("edit.insertLink", view);
    expect(showMarked(view)).toBe(after);
  });

  it.each([
    ["text¦", "text\n- [ ] @agent ¦"],
    ["¦text", "- [ ] @agent ¦text"],
    ["a «sel»", "a \n- [ ] @agent ¦sel"],
  ])("agent task: %j → %j", async (before, after) => {
    const view = makeView(before);
    await run("edit.insertAgentTask", view);
    expect(showMarked(view)).toBe(after);
  });

  it("reading mode disables the insertions and cut but not the copies", async () => {
    const view = makeView("a «word» b", "reading");
    for (const id of ["edit.insertLink", "edit.insertCalloutNote", "edit.insertAgentTask", "edit.cut"]) {
      expect(await run(id, view)).toBe(false);
    }
    expect(await run("edit.copyAsMarkdown", view)).toBe(true);
    expect(clipboard).toBe("word");
    expect(view.state.doc.toString()).toBe("a word b");
  });
});

describe("copy as plain text", () => {
  it.each([
    ["**bold** and [link](u)", "bold and link"],
    ["# Heading\n\nSome *em* and ~~gone~~ and `code`.", "Heading\n\nSome em and gone and code."],
    ["- one\n- two\n  - nested", "• one\n• two\n  • nested"],
    ["1. first\n2. second", "1. first\n2. second"],
    ["- [x] done\n- [ ] open", "• ☑ done\n• ☐ open"],
    ["> quoted *text*\n> more", "quoted text\nmore"],
    ["> [!warning]\n> be careful", "Warning\nbe careful"],
    ['[text](https://example.com/a "title") and <https://x.org>', "text and https://x.org"],
    ["[](https://example.com/docs/guide/intro)", "example.com/docs/…"],
    ["[ref link][r]\n\n[r]: https://x.org", "ref link\n\n[r] https://x.org"],
    ["![a *cat*|120x80](cat.png) ok", "a *cat* ok"],
    ["[![badge|20](b.svg) status](https://ci.example.com) and []()", "badge status and "],
    ["above\n\n---\n\nbelow", "above\n\n\n\nbelow"],
    ["math $x^2$ and\n\n$$\n\\sum_i i\n$$", "math x^2 and\n\n\\sum_i i"],
    ["```js\nlet a = 1;\n```", "js\nlet a = 1;\n"],
    ["---\ntitle: Notes\ntags: [a, b]\nempty:\n---\nbody", "title: Notes · tags: [a, b] · empty\nbody"],
    ["| a | **b** |\n|---|:-:|\n| [x](u) | `yy` |", "| a   | b   |\n| --- | :-: |\n| x   | yy  |"],
  ])("%j → %j", async (source, expected) => {
    const view = makeView(`«${source}»`);
    await run("edit.copyAsPlainText", view);
    expect(clipboard).toBe(expected);
  });

  it("clamps to the selection: a part of a link, a table only partly selected keeps its layout", async () => {
    const view = makeView("see [li«nk](https://x.org) **bo»ld**");
    await run("edit.copyAsPlainText", view);
    expect(clipboard).toBe("nk bo");
    const table = makeView("| a | **b** |\n|---|---|\n«| c | d |\ntail»");
    await run("edit.copyAsPlainText", table);
    expect(clipboard).toBe("| c | d |\ntail");
  });

  it("joins several ranges with a line break", async () => {
    const view = makeView("«**one**» two «*three*»");
    await run("edit.copyAsPlainText", view);
    expect(clipboard).toBe("one\nthree");
  });

  it("front matter values over 40 code points are cut to 39 and an ellipsis, counting code points", () => {
    const long = "😀".repeat(41);
    expect(frontMatterLine(`---\nk: ${long}\n---`)).toBe(`k: ${"😀".repeat(39)}…`);
    expect(frontMatterLine(`---\nk: ${"😀".repeat(40)}\n---`)).toBe(`k: ${"😀".repeat(40)}`);
    expect(frontMatterLine("---\n# only a comment\n---")).toBe("frontmatter");
    // Values are shown decoded, as the property editor shows them.
    expect(frontMatterLine("---\nk: 'it''s' # note\nq: \"a \\\" b\"\n---")).toBe('k: it\'s · q: a " b');
    expect(frontMatterLine("---\nk: |\n  multi\n---")).toBe("k: |");
    expect(frontMatterLine("---\nnot a property\n---")).toBeNull();
  });

  it("a parse out of time copies the rest as source and says so", () => {
    const para = "Some **bold** text and a [link](https://example.com).\n\n";
    const text = para.repeat(40000);
    const state = createEditorState(text, 0, text.length, { config: { docPath: null, mode: "source", host: {} }, dark: false });
    const res = plainTextOf(state, [{ from: 0, to: text.length }], 0);
    expect(res.complete).toBe(false);
    expect(res.text.startsWith("Some bold text and a link.")).toBe(true);
    expect(res.text.endsWith(para)).toBe(true);
    const full = plainTextOf(state, [{ from: 0, to: text.length }], 60_000);
    expect(full.complete).toBe(true);
    expect(full.text).toBe("Some bold text and a link.\n\n".repeat(40000));
  });

  it("shows the incomplete notice through the command", () => {
    const big = "x *y*\n\n".repeat(100_000);
    const state = createEditorState(big, 0, big.length, { config: { docPath: null, mode: "source", host: {} }, dark: false });
    const view = new EditorView({ state, parent: document.body });
    views.push(view);
    const text = copyPlain(view, 0);
    expect(text?.startsWith("x y\n\nx y")).toBe(true);
    expect(notices.notices.some((n) => n.key === "copy.plainIncomplete" && n.kind === "info")).toBe(true);
  });
});

describe("copying and cutting by code point", () => {
  const pair = "😀";
  it.each([
    // a selection ending inside a pair, starting inside one, and both
    [`a${pair}b`, 0, 2, `a${pair}`],
    [`a${pair}b`, 2, 4, `${pair}b`],
    [`${pair}${pair}`, 1, 3, `${pair}${pair}`],
  ])("%j [%i, %i) copies %j and cut deletes exactly that", async (text, from, to, expected) => {
    const view = makeView(text);
    view.dispatch({ selection: EditorSelection.single(from, to) });
    expect(copyRanges(view.state).map((r) => [r.from, r.to])).toEqual([[text.indexOf(expected), text.indexOf(expected) + expected.length]]);
    await run("edit.copyAsMarkdown", view);
    expect(clipboard).toBe(expected);
    await run("edit.copyAsPlainText", view);
    expect(clipboard).toBe(expected);
    clipboard = null;
    await run("edit.cut", view);
    expect(clipboard).toBe(expected);
    expect(view.state.doc.toString()).toBe(text.replace(expected, ""));
    expect(view.state.doc.toString()).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/);
  });

  it("cut deletes every copied range and nothing else", async () => {
    const view = makeView("«one» two «three» four");
    await run("edit.cut", view);
    expect(clipboard).toBe("one\nthree");
    expect(view.state.doc.toString()).toBe(" two  four");
  });

  it("cut after a failed clipboard write deletes nothing", async () => {
    const view = makeView("keep «this» text");
    failWrites = true;
    expect(await run("edit.cut", view)).toBe(true);
    expect(view.state.doc.toString()).toBe("keep this text");
    expect(notices.notices.some((n) => n.kind === "error" && n.key === "clipboard")).toBe(true);
  });

  it("cut deletes nothing when the text changed while the clipboard was written", async () => {
    const view = makeView("keep «this» text");
    let release!: () => void;
    setCutClipboardWriter(
      (text) =>
        new Promise<void>((ok) => {
          clipboard = text;
          release = ok;
        }),
    );
    const done = run("edit.cut", view);
    await Promise.resolve();
    view.dispatch({ changes: { from: 0, insert: "typed " } });
    release();
    await done;
    expect(clipboard).toBe("this");
    expect(view.state.doc.toString()).toBe("typed keep this text");
  });

  it("copy and cut need a non-empty selection", async () => {
    const view = makeView("no ¦selection");
    for (const id of ["edit.copyAsMarkdown", "edit.copyAsPlainText", "edit.cut"]) expect(await run(id, view)).toBe(false);
    expect(clipboard).toBeNull();
  });
});
