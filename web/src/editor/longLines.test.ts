// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { Text, type EditorState } from "@codemirror/state";
import { ensureSyntaxTree, language } from "@codemirror/language";
import type { EditorMode } from "./handle";
import { createEditorState, parkedForm, wakeParked } from "./extensions";
import { HARD_LINE_LIMIT, LONG_LINE_LIMIT, lineTooLong, longestLine } from "./longLines";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(text: string, mode: EditorMode = "source"): EditorView {
  const state = createEditorState(text, text.length, text.length, { config: { docPath: "/d/a.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  views.push(view);
  return view;
}

/** One line of `length` characters dense with links, emphasis and code, as the parser's worst case. */
function linkLine(length: number): string {
  let s = "";
  for (let i = 0; s.length < length; i++) s += `Words *emphasis* and \`code\` ${i} with a [link](https://example.com/${i}). `;
  return s.slice(0, length);
}

const styled = (state: EditorState) => state.facet(language) !== null;
const bar = (view: EditorView) => view.dom.querySelector(".tw-long-line-bar");

describe("longestLine", () => {
  it.each([
    ["empty", "", 0],
    ["one line without an end", "abc", 3],
    ["longest in the middle", "ab\ncdefg\nhi\n", 5],
    ["only line ends", "\n\n\n", 0],
    ["longest last, no end", "a\nbb\nccc", 3],
    ["a CR belongs to its line", "ab\r\ncd", 3],
  ])("%s", (_name, text, want) => {
    expect(longestLine(text)).toBe(want);
    expect(longestLine(Text.of(text.split("\n")))).toBe(want);
  });

  it("reads a document tree of many pieces", () => {
    const lines = Array.from({ length: 5000 }, (_, i) => "line " + i);
    lines[2500] = "z".repeat(300);
    const doc = Text.of(lines);
    expect(doc.children).not.toBeNull();
    expect(longestLine(doc)).toBe(300);
    expect(longestLine(doc, 100)).toBe(300);
    expect(longestLine(lines.join("\n"))).toBe(300);
  });

  it("stops at the first line over the limit", () => {
    const text = "x".repeat(20) + "\n" + "y".repeat(50);
    expect(longestLine(text, 10)).toBe(20);
    expect(longestLine(Text.of(text.split("\n")), 10)).toBe(20);
  });
});

describe("a document with a line too long for the language", () => {
  const long = "# Title\n\n" + linkLine(200 * 1024) + "\n\nThe end.\n";

  it.each<EditorMode>(["source", "live"])("opens as plain text with a bar saying so, the text untouched, edits working (%s)", (mode) => {
    const view = makeView(long, mode);
    expect(view.state.doc.toString()).toBe(long);
    expect(styled(view.state)).toBe(false);
    expect(ensureSyntaxTree(view.state, view.state.doc.length, 1e9)).toBeNull();
    expect(bar(view)?.textContent).toContain((200 * 1024).toLocaleString());

    view.dispatch({ changes: { from: 0, insert: "typed " } });
    view.dispatch({ changes: { from: long.length + 6, insert: "\nmore" } });
    expect(view.state.doc.toString()).toBe("typed " + long + "\nmore");
    expect(styled(view.state)).toBe(false);
  });

  it("stays plain when its parked state is woken; a document of ordinary lines gets its language back", () => {
    const plain = makeView(long);
    plain.setState(wakeParked(parkedForm(plain.state)));
    expect(styled(plain.state)).toBe(false);
    expect(bar(plain)).not.toBeNull();
    expect(plain.state.doc.toString()).toBe(long);

    const ordinary = makeView("# Title\n\nSome *text*.\n");
    ordinary.setState(parkedForm(ordinary.state));
    expect(styled(ordinary.state)).toBe(false);
    ordinary.setState(wakeParked(ordinary.state));
    expect(styled(ordinary.state)).toBe(true);
    expect(bar(ordinary)).toBeNull();
  });

  it("keeps the language up to the limit itself", () => {
    const atLimit = makeView(linkLine(LONG_LINE_LIMIT) + "\n");
    expect(styled(atLimit.state)).toBe(true);
    expect(bar(atLimit)).toBeNull();
    const over = makeView(linkLine(250 * 1024));
    expect(styled(over.state)).toBe(false);
    expect(bar(over)).not.toBeNull();
  });
});

describe("which long lines the language is spared", () => {
  const words = (length: number) => "plain words of prose ".repeat(Math.ceil(length / 21)).slice(0, length);
  const image = (length: number) => `![pic](data:image/png;base64,${"iVBORw0KGgo+/AAAA".repeat(Math.ceil(length / 17)).slice(0, length)})`;
  const bracketed = (length: number) => "a [b] c ".repeat(Math.ceil(length / 8)).slice(0, length);
  it.each<[string, string, boolean]>([
    ["an image embedded as a data URL of 900 KiB", image(900 * 1024), false],
    ["a paragraph of prose of 900 KiB on one line", words(900 * 1024), false],
    ["links every 75 characters over 200 KiB", linkLine(200 * 1024), true],
    ["bracketed words over 140 KiB", bracketed(140 * 1024), true],
    ["prose just over the hard limit", words(HARD_LINE_LIMIT + 1), true],
  ])("%s", (_what, line, plain) => {
    const text = "# Title\n\n" + line + "\n\nThe end.\n";
    expect(lineTooLong(text) > 0).toBe(plain);
    expect(lineTooLong(Text.of(text.split("\n"))) > 0).toBe(plain);
    expect(styled(makeView(text).state)).toBe(!plain);
  });
});
