// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { ChangeSet, EditorState, Text } from "@codemirror/state";
import { getSearchQuery, openSearchPanel, SearchQuery, searchPanelOpen, setSearchQuery } from "@codemirror/search";
import { createEditorState, reconfigure } from "../extensions";
import type { EditorMode } from "../handle";
import { chooseLanguage } from "../../lib/i18n";
import { matchIndex, Scanner, SlicedCount, updateMatches, type MatchList } from "./count";

// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

/** Non-overlapping occurrences, left to right, by plain string search. */
function naiveStarts(text: string, search: string, caseSensitive: boolean): number[] {
  const hay = caseSensitive ? text : text.toLowerCase();
  const needle = caseSensitive ? search : search.toLowerCase();
  const out: number[] = [];
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) out.push(i);
  return out;
}

function countAll(text: string, search: string, caseSensitive: boolean, sliceChars?: number) {
  const c = new SlicedCount(Text.of(text.split("\n")), new SearchQuery({ search, caseSensitive, literal: true }), sliceChars);
  let steps = 0;
  while (!c.step(() => true)) steps++;
  return { count: c, steps: steps + 1 };
}

describe("counting matches", () => {
  it.each([
    ["plain word", "one two one\nthree one", "one", false],
    ["case folded", "Ab ab AB aB", "ab", false],
    ["case kept", "Ab ab AB aB", "ab", true],
    ["a dot is a dot", "a.b axb a.b", "a.b", false],
    ["regex groups and stars are text", "(x)* x xx (x)*", "(x)*", false],
    ["brackets and anchors are text", "^[a]$ a [a]", "^[a]$", false],
    ["a backslash-n is two characters", "a\\nb a\nb", "\\n", false],
    ["no match", "nothing here", "zzz", false],
    ["repeats do not overlap", "aaaaaaa", "aa", false],
    ["a query across lines is not found", "ab\ncd", "b\nc", false],
  ])("%s", (_name, text, search, caseSensitive) => {
    const want = naiveStarts(text, search, caseSensitive);
    for (const slice of [undefined, 1, 2, 3, 5]) {
      const { count } = countAll(text, search, caseSensitive, slice);
      expect(count.starts, `slice ${slice}`).toEqual(want);
      expect(count.ends).toEqual(want.map((s) => s + search.length));
    }
  });

  it("gives the same matches in slices as in one scan, matches straddling slice ends included", () => {
    const text = Array.from({ length: 400 }, (_, i) => (i % 7 === 0 ? "needleneedle" : "needl e")).join("\n");
    const whole = countAll(text, "needle", false);
    expect(whole.count.total).toBe(naiveStarts(text, "needle", false).length);
    for (const slice of [4, 5, 6, 7, 11, 64]) {
      const sliced = countAll(text, "needle", false, slice);
      expect(sliced.count.starts).toEqual(whole.count.starts);
      expect(sliced.steps).toBeGreaterThan(1);
    }
  });

  it("counts a 1 MB document in many short steps, not in one", () => {
    const line = "lorem ipsum dolor sit amet, consectetur adipiscing elit\n";
    const text = line.repeat(Math.ceil(1_048_576 / line.length));
    const { count, steps } = countAll(text, "dolor", false);
    expect(count.total).toBe(text.length / line.length);
    // Each step scans one slice when told to yield: the whole text is never scanned at once.
    expect(steps).toBeGreaterThanOrEqual(Math.floor(text.length / 32_768));
    // A query without matches is sliced as well.
    expect(countAll(text, "zzz", false).steps).toBe(steps);
  });

  it("an empty query counts nothing and is done at once", () => {
    const c = new SlicedCount(Text.of(["abc"]), new SearchQuery({ search: "", literal: true }));
    expect(c.done).toBe(true);
    expect(c.total).toBe(0);
  });

  it.each([
    [0, 2, 1],
    [5, 7, 2],
    [10, 12, 3],
    [5, 6, 0],
    [4, 6, 0],
    [11, 13, 0],
    [20, 22, 0],
  ])("the match from %i to %i is number %i", (from, to, want) => {
    expect(matchIndex({ starts: [0, 5, 10], ends: [2, 7, 12] }, from, to)).toBe(want);
  });
});

/** The matches the search library's own cursor finds over the whole text. */
function cursorMatches(doc: Text, query: SearchQuery): MatchList {
  const starts: number[] = [];
  const ends: number[] = [];
  const cursor = query.getCursor(EditorState.create({ doc }));
  for (let r = cursor.next(); !r.done; r = cursor.next()) {
    starts.push(r.value.from);
    ends.push(r.value.to);
  }
  return { starts, ends };
}

function fullCount(doc: Text, query: SearchQuery, sliceChars?: number): MatchList {
  const c = new SlicedCount(doc, query, sliceChars);
  while (!c.step(() => true));
  return { starts: c.starts, ends: c.ends };
}

const doc = (text: string) => Text.of(text.split("\n"));

describe("counting agrees with the search cursor", () => {
  it.each([
    ["ASCII only", "The cat saw the other cat.\nthe end", "the", false],
    ["accents in the text, none in the query", "Café cafe CAFÉ café\ncafe", "cafe", false],
    ["accents in the query", "Café cafe CAFÉ café\ncafé", "café", false],
    ["a ligature in the text", "ﬁle file FILE\nproﬁle", "fi", false],
    ["a dotted capital I folds longer", "İstanbul istanbul ISTANBUL\nİi", "i", false],
    ["Greek sigma at a word's end", "ΣΟΦΟΣ σοφος σοφοσ", "σοφος", false],
    ["case kept, mixed lines", "Straße STRASSE straße\nplain strasse", "straße", true],
    ["a query that overlaps itself", "aaaaaaa\naaa\nbaaab", "aa", false],
    ["surrogate pairs", "😀a😀a 😀A\na😀", "😀a", false],
    ["a whole-word query", "the theme other the\nthe", "the", false, true],
  ])("%s", (_name, text, search, caseSensitive, wholeWord = false) => {
    const query = new SearchQuery({ search, caseSensitive, literal: true, wholeWord });
    const d = doc(text);
    const want = cursorMatches(d, query);
    expect(want.starts.length).toBeGreaterThan(0);
    for (const slice of [undefined, 1, 3, 7]) expect(fullCount(d, query, slice), `slice ${slice}`).toEqual(want);
  });
});

/** A scanner that adds up how much text it was asked to scan. */
class MeteredScanner extends Scanner {
  scanned = 0;
  override scan(from: number, before: number, starts: number[], ends: number[]): number {
    this.scanned += Math.max(0, before - from);
    return super.scan(from, before, starts, ends);
  }
}

/** A small seeded generator, so that a failing case can be run again. */
function prng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("bringing a count up to date after edits", () => {
  function check(before: string, changes: (d: Text) => ChangeSet, search: string) {
    const query = new SearchQuery({ search, literal: true });
    const old = doc(before);
    const ch = changes(old);
    const next = ch.apply(old);
    const got = updateMatches(cursorMatches(old, query), ch, new Scanner(next, query));
    expect(got, `${JSON.stringify(before)} → ${JSON.stringify(next.toString())}`).toEqual(cursorMatches(next, query));
  }

  it.each([
    ["typing inside a match", "the cat the", (d: Text) => ChangeSet.of({ from: 1, insert: "x" }, d.length), "the"],
    ["typing that makes a match", "th cat the", (d: Text) => ChangeSet.of({ from: 2, insert: "e" }, d.length), "the"],
    ["deleting that joins a match", "th-e cat", (d: Text) => ChangeSet.of({ from: 2, to: 3 }, d.length), "the"],
    ["an edit at the very start", "the the", (d: Text) => ChangeSet.of({ from: 0, insert: "t" }, d.length), "the"],
    ["an edit at the very end", "the th", (d: Text) => ChangeSet.of({ from: d.length, insert: "e" }, d.length), "the"],
    ["deleting everything", "the the", (d: Text) => ChangeSet.of({ from: 0, to: d.length }, d.length), "the"],
    ["a self-overlapping query shifts every match after the edit", "b" + "a".repeat(40) + "b", (d: Text) => ChangeSet.of({ from: 1, insert: "a" }, d.length), "aa"],
    ["self-overlap shifted until a line ends", "a".repeat(31) + "\n" + "a".repeat(9), (d: Text) => ChangeSet.of({ from: 0, to: 1 }, d.length), "aa"],
    ["edits close together", "the the the the", (d: Text) => ChangeSet.of([{ from: 1, insert: "x" }, { from: 5, to: 6 }, { from: 9, insert: "h" }], d.length), "the"],
    ["edits far apart", "the ".repeat(200), (d: Text) => ChangeSet.of([{ from: 2, insert: "e" }, { from: 400, to: 403 }, { from: 790, insert: "the" }], d.length), "the"],
    ["folding in the edited text", "Café CAFE", (d: Text) => ChangeSet.of({ from: 5, to: 9, insert: "CAFÉ" }, d.length), "cafe"],
  ])("%s", (_name, before, changes, search) => check(before, changes, search));

  it("agrees with a full count after many seeded random edits", () => {
    const next = prng(7);
    // Long runs of a letter for the queries that overlap themselves.
    const runs = ["a", "a", "a", "a", "a", "b", "\n"];
    const mixed = ["a", "b", "t", "h", "e", " ", "\n", "é", "T"];
    for (const [search, alphabet] of [["aa", runs], ["aaa", runs], ["aba", ["a", "b", "a", "b", "c"]], ["the", mixed], ["e", mixed], ["té", mixed]] as const) {
      const word = () => Array.from({ length: 1 + Math.floor(next() * 4) }, () => alphabet[Math.floor(next() * alphabet.length)]).join("");
      const query = new SearchQuery({ search, literal: true });
      let d = doc(Array.from({ length: 300 }, word).join(""));
      let matches = cursorMatches(d, query);
      for (let round = 0; round < 150; round++) {
        const specs = [];
        let at = 0;
        for (let k = 0; k < 1 + Math.floor(next() * 3); k++) {
          const from = Math.min(d.length, at + Math.floor(next() * 60));
          const to = Math.min(d.length, from + Math.floor(next() * 4));
          specs.push({ from, to, insert: next() < 0.7 ? word() : "" });
          at = to + 1;
          if (at > d.length) break;
        }
        const ch = ChangeSet.of(specs, d.length);
        const after = ch.apply(d);
        matches = updateMatches(matches, ch, new Scanner(after, query));
        expect(matches, `query ${search}, round ${round}`).toEqual(cursorMatches(after, query));
        d = after;
      }
    }
  });

  it("scans only around an edit, not the whole text", () => {
    const text = "the quick brown fox jumps over the lazy dog\n".repeat(20_000);
    const query = new SearchQuery({ search: "the", literal: true });
    const old = doc(text);
    const matches = fullCount(old, query);
    const ch = ChangeSet.of({ from: 500_000, insert: "the" }, old.length);
    const scanner = new MeteredScanner(ch.apply(old), query);
    const got = updateMatches(matches, ch, scanner);
    expect(got.starts.length).toBe(matches.starts.length + 1);
    expect(scanner.scanned).toBeLessThan(100);
  });
});

async function until(cond: () => boolean, what: string, ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const views: EditorView[] = [];
function makeView(text: string, mode: EditorMode = "source"): EditorView {
  const state = createEditorState(text, 0, 0, { config: { docPath: "/d/a.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  views.push(view);
  return view;
}

function panelOf(view: EditorView) {
  const dom = view.dom.querySelector<HTMLElement>(".tw-find");
  if (!dom) throw new Error("no find panel");
  const q = <T extends Element>(sel: string) => dom.querySelector<T>(sel)!;
  return {
    dom,
    find: q<HTMLInputElement>("input[name=find]"),
    replace: q<HTMLInputElement>("input[name=replace]"),
    count: q<HTMLElement>(".tw-find-count"),
    replaceRow: q<HTMLElement>(".tw-find-replace-row"),
    button: (name: string) => q<HTMLButtonElement>(`button[name=${name}]`),
  };
}

function type(field: HTMLInputElement, value: string, composing = false) {
  field.value = value;
  field.dispatchEvent(new InputEvent("input", { bubbles: true, isComposing: composing }));
}

function press(target: HTMLElement, key: string, opts: KeyboardEventInit = {}) {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...opts });
  target.dispatchEvent(e);
  return e;
}

afterEach(() => {
  while (views.length) views.pop()!.destroy();
  chooseLanguage("en");
});

describe("the find panel", () => {
  it("shows both rows in the interface's language, focused on the find field", () => {
    chooseLanguage("ko");
    const view = makeView("alpha beta");
    openSearchPanel(view);
    const p = panelOf(view);
    expect(p.find.placeholder).toBe("찾기");
    expect(p.replace.placeholder).toBe("바꿀 내용");
    expect(p.button("replaceAll").textContent).toBe("모두 바꾸기");
    expect(p.button("close").getAttribute("aria-label")).toBe("닫기(Esc)");
    expect(p.button("case").textContent).toBe("Aa");
    expect(p.replaceRow.hidden).toBe(false);
    expect(document.activeElement).toBe(p.find);
    // CodeMirror's own, untranslated panel is not there.
    expect(view.dom.querySelector(".cm-search")).toBeNull();
  });

  it("has no replace row while the editor is read-only, and gets it back when writable", () => {
    const view = makeView("alpha", "reading");
    openSearchPanel(view);
    const p = panelOf(view);
    expect(p.replaceRow.hidden).toBe(true);
    reconfigure(view, { docPath: "/d/a.md", mode: "live", host: {} });
    expect(p.replaceRow.hidden).toBe(false);
    reconfigure(view, { docPath: "/d/a.md", mode: "reading", host: {} });
    expect(p.replaceRow.hidden).toBe(true);
  });

  it("sets a literal query from typing, but not during a composition", () => {
    const view = makeView("한국어 text");
    openSearchPanel(view);
    const p = panelOf(view);
    type(p.find, "a.b");
    expect(getSearchQuery(view.state)).toMatchObject({ search: "a.b", literal: true, caseSensitive: false, regexp: false });
    type(p.find, "한", true);
    expect(getSearchQuery(view.state).search).toBe("a.b");
    p.find.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "한" }));
    expect(getSearchQuery(view.state).search).toBe("한");
    type(p.replace, "X");
    expect(getSearchQuery(view.state).replace).toBe("X");
    p.button("case").click();
    expect(getSearchQuery(view.state).caseSensitive).toBe(true);
    expect(p.button("case").getAttribute("aria-pressed")).toBe("true");
    expect(document.activeElement).toBe(p.find);
  });

  it("counts the matches and shows which one is selected", async () => {
    const view = makeView("one two one\nthree one");
    openSearchPanel(view);
    const p = panelOf(view);
    expect(p.count.hidden).toBe(true);
    type(p.find, "one");
    await until(() => p.count.textContent === "0/3", "the count 0/3");
    expect(p.find.classList.contains("tw-find-failing")).toBe(false);
    press(p.find, "Enter");
    expect(view.state.selection.main).toMatchObject({ from: 0, to: 3 });
    await until(() => p.count.textContent === "1/3", "the count 1/3");
    press(p.find, "Enter");
    expect(view.state.selection.main).toMatchObject({ from: 8, to: 11 });
    await until(() => p.count.textContent === "2/3", "the count 2/3");
    press(p.find, "Enter", { shiftKey: true });
    await until(() => p.count.textContent === "1/3", "the count 1/3");
    // An edit recounts.
    view.dispatch({ changes: { from: view.state.doc.length, insert: " one" } });
    await until(() => p.count.textContent === "1/4", "the count 1/4");
  });

  it("keeps the count right when the text changes while a long count is under way, and after", async () => {
    const line = "the quick brown fox jumps over the lazy dog\n";
    const view = makeView(line.repeat(8_000));
    view.dispatch({ effects: setSearchQuery.of(new SearchQuery({ search: "the", literal: true })) });
    // Opening counts at once; the edits come before the count of 350 KB has finished its slices.
    openSearchPanel(view);
    const p = panelOf(view);
    view.dispatch({ changes: [{ from: 0, insert: "the " }, { from: view.state.doc.length, insert: "the" }] });
    view.dispatch({ changes: { from: 92, to: 95 } });
    expect(p.count.textContent).toBe("");
    await until(() => p.count.textContent === "0/16001", "the count after the edits");
    view.dispatch({ changes: { from: 4, insert: "the" }, selection: { anchor: 4, head: 7 } });
    await until(() => p.count.textContent === "2/16002", "the count after a later edit");
    expect(cursorMatches(view.state.doc, getSearchQuery(view.state)).starts.length).toBe(16_002);
  });

  it("marks the field as failing when nothing matches, and shows no count for an empty query", async () => {
    const view = makeView("abc (x)* def");
    openSearchPanel(view);
    const p = panelOf(view);
    type(p.find, "x.");
    await until(() => p.count.textContent === "0/0", "the count 0/0");
    expect(p.find.classList.contains("tw-find-failing")).toBe(true);
    type(p.find, "(x)*");
    await until(() => p.count.textContent === "0/1", "the count 0/1");
    expect(p.find.classList.contains("tw-find-failing")).toBe(false);
    type(p.find, "");
    await until(() => p.count.hidden, "no count");
    expect(p.count.textContent).toBe("");
    expect(p.find.classList.contains("tw-find-failing")).toBe(false);
  });

  it("replaces with Enter in the replace field and with the buttons", () => {
    const view = makeView("cat cat cat");
    openSearchPanel(view);
    const p = panelOf(view);
    type(p.find, "cat");
    type(p.replace, "dog");
    press(p.find, "Enter");
    press(p.replace, "Enter");
    expect(view.state.doc.toString()).toBe("dog cat cat");
    p.button("replaceAll").click();
    expect(view.state.doc.toString()).toBe("dog dog dog");
    expect(document.activeElement).toBe(p.find);
  });

  it("buttons keep the focus off themselves and return it to the find field", () => {
    const view = makeView("x y x");
    openSearchPanel(view);
    const p = panelOf(view);
    type(p.find, "x");
    for (const name of ["next", "prev", "case", "close"]) {
      const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
      p.button(name).dispatchEvent(down);
      expect(down.defaultPrevented, name).toBe(true);
    }
    view.contentDOM.focus();
    p.button("next").click();
    expect(document.activeElement).toBe(p.find);
    expect(view.state.selection.main).toMatchObject({ from: 0, to: 1 });
  });

  it("Escape closes the panel and puts the focus back into the editor; keys during a composition do nothing", () => {
    const view = makeView("x y x");
    openSearchPanel(view);
    const p = panelOf(view);
    press(p.find, "Escape", { isComposing: true });
    expect(searchPanelOpen(view.state)).toBe(true);
    press(p.find, "Enter", { isComposing: true });
    expect(view.state.selection.main.empty).toBe(true);
    press(p.find, "Escape");
    expect(searchPanelOpen(view.state)).toBe(false);
    expect(view.dom.querySelector(".tw-find")).toBeNull();
    expect(view.contentDOM.contains(document.activeElement)).toBe(true);
  });

  it("the close button closes the panel", () => {
    const view = makeView("x");
    openSearchPanel(view);
    panelOf(view).button("close").click();
    expect(searchPanelOpen(view.state)).toBe(false);
  });

  it("opening again selects the find field's text", () => {
    const view = makeView("x");
    openSearchPanel(view);
    const p = panelOf(view);
    type(p.find, "abc");
    view.contentDOM.focus();
    openSearchPanel(view);
    expect(document.activeElement).toBe(p.find);
    expect([p.find.selectionStart, p.find.selectionEnd]).toEqual([0, 3]);
  });
});
