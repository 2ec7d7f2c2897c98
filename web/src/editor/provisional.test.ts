// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorState, StateEffect, Text } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { HighlightStyle, ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { highlightTree, tags as t } from "@lezer/highlight";
import { createEditorState, parkedForm, wakeParked } from "./extensions";
import type { EditorMode } from "./handle";
import { highlightPlugin, highlightRanges } from "./highlighting";
import { FAR_PARSE, parseVisible } from "./parseAhead";
import { RESTART_BACK, WINDOW_LIMIT, localTree, restartPoint } from "./provisional";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const style = HighlightStyle.define([
  { tag: t.heading, class: "h" },
  { tag: t.emphasis, class: "em" },
  { tag: t.strong, class: "strong" },
  { tag: t.strikethrough, class: "strike" },
  { tag: t.monospace, class: "mono" },
  { tag: t.link, class: "link" },
  { tag: t.url, class: "url" },
  { tag: t.quote, class: "quote" },
  { tag: [t.processingInstruction, t.meta], class: "mark" },
  { tag: t.content, class: "content" },
  { tag: t.angleBracket, class: "angle" },
  { tag: t.comment, class: "comment" },
]);
/** The highlighting the modes use, with a style of plain class names, added to the editor's stack. */
const probe = highlightPlugin(style);

/** Markup-free paragraphs, enough that the tree stops far before the end of what follows. */
const FILLER = (() => {
  const para = "Plain words of a paragraph that go on here without any markup in them at all.\n\n";
  return para.repeat(Math.ceil((FAR_PARSE + 64 * 1024) / para.length));
})();

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

/** A view of the text shown at its end, as a newly opened document is shown. */
function showAtEnd(text: string, mode: EditorMode = "source"): EditorView {
  const base = createEditorState(text, text.length, text.length, { config: { docPath: "/w/a.md", mode, host: {} }, dark: false });
  const state = base.update({ effects: StateEffect.appendConfig.of(probe) }).state;
  const view = new EditorView({ state, parent: document.body });
  views.push(view);
  view.dispatch({ effects: EditorView.scrollIntoView(text.length, { y: "end" }) });
  parseVisible(view, text.length);
  return view;
}

/** The marks the highlighting holds on the lines in view. */
function shownMarks(view: EditorView): string[] {
  const out: string[] = [];
  const decos = view.plugin(probe)!.decorations;
  for (const { from, to } of view.visibleRanges) {
    decos.between(from, to, (a, b, d) => {
      out.push(`${a}-${b}:${d.spec.class}`);
    });
  }
  return out;
}

/** The marks of the whole document's tree on the lines in view (parses the whole text). */
function realMarks(view: EditorView): string[] {
  const state = view.state;
  const tree = ensureSyntaxTree(state, state.doc.length, 1e9)!;
  const out: string[] = [];
  for (const { from, to } of highlightRanges(view.visibleRanges)) {
    highlightTree(tree, style, (a, b, cls) => out.push(`${a}-${b}:${cls}`), from, to);
  }
  return out;
}

/** The view takes up the whole tree. */
function adoptWholeTree(view: EditorView): void {
  ensureSyntaxTree(view.state, view.state.doc.length, 1e9);
  view.dispatch({});
  expect(syntaxTree(view.state).length).toBe(view.state.doc.length);
}

const classesOf = (marks: string[]) => new Set(marks.map((m) => m.slice(m.indexOf(":") + 1)));

describe("styling of a long document shown near its end before its parse reaches the view", () => {
  // Constructs whose local parse is exact: the marks must be those of the whole document's tree.
  const exact: [string, string][] = [
    ["headings", "# Title *em*\n\nSetext\n======\n\n###### Six `c`\n"],
    ["emphasis", "Some *em*, **strong**, ~~gone~~, _under_ and ***both***.\n"],
    ["code spans", "A `code` span, ``two `ticks` `` and \\`escaped\\`.\n"],
    ["fenced code with blank lines", "```\ncode *not em*\n\n# not a heading\n\n```\n\nafter *em*\n\n~~~\n[not](a link)\n\n~~~\n"],
    ["lists", "- item *a*\n- [ ] task `t`\n  1. nested **s**\n\n     more of it\n\n3. ordered\n\n* other\n"],
    ["quotes", "> quote *em*\n> > nested `c`\n>\n> still\n\nafter\n"],
    ["links", "[text](http://x.org \"t\") ![img](a.png) <http://auto.org> [ref][r] https://bare.org\n\n[r]: http://r.org\n"],
    ["tables", "| a | *b* |\n|---|:-:|\n| `c` | [d](e) |\n\nafter\n"],
    ["HTML", "<div>\n*not em*\n</div>\n\n<!-- comment *x* -->\n\n<span>inline *em*</span>\n"],
    ["display math", "$$\nx^2 *y*\n\nz\n$$\n\nand $a_1$ *em*\n"],
    ["front-matter-like lines mid-document", "\n---\ntitle: *x*\n---\n\n*em*\n\n---\n\n+++\nk = 1\n+++\n"],
  ];
  it.each(exact)("%s: the local parse's marks are the tree's, and the tree's take over once it covers the view", (_what, tail) => {
    const text = FILLER + tail;
    const view = showAtEnd(text);
    // Nothing was parsed up to the view before its first frame.
    expect(syntaxTree(view.state).length).toBeLessThan(text.length - FAR_PARSE);
    const provisional = shownMarks(view);
    const real = realMarks(view);
    expect(classesOf(real).size).toBeGreaterThan(1);
    expect(provisional).toEqual(real);
    adoptWholeTree(view);
    expect(shownMarks(view)).toEqual(real);
  }, 60_000);

  it("styles the view in live preview the same way", () => {
    const text = FILLER + "## Head\n\nSome *em* and `code` with [a link](http://x.org).\n";
    const view = showAtEnd(text, "live");
    expect(syntaxTree(view.state).length).toBeLessThan(text.length - FAR_PARSE);
    const provisional = shownMarks(view);
    expect(provisional).toEqual(realMarks(view));
    expect(view.contentDOM.querySelector(".cm-line span")).not.toBeNull();
  }, 60_000);

  // Constructs reaching into the view from above that the local parse gets wrong: the styling is
  // replaced by the tree's once the tree covers the view.
  // Each ends in a few screens of lines that only the whole document's parse sees as code.
  const inCode = (chars: number) => "*in code*\n\n".repeat(Math.ceil(chars / 11));
  const wrong: [string, string][] = [
    ["a fence opened above the scanned stretch", "```\n" + inCode(RESTART_BACK + 8192)],
    ["indented code in a list item, then a fence at the margin", "- item\n\n      ```\n```\n\n" + inCode(4096)],
  ];
  it.each(wrong)("%s: corrected once the tree covers the view", (_what, tail) => {
    const text = FILLER + tail;
    const view = showAtEnd(text);
    const provisional = shownMarks(view);
    const real = realMarks(view);
    expect(classesOf(provisional)).toContain("em");
    expect(classesOf(real)).not.toContain("em");
    adoptWholeTree(view);
    expect(shownMarks(view)).toEqual(real);
  }, 60_000);

  it("keeps the view styled through typing, never changes the text, and ends with the tree's marks", () => {
    const text = FILLER + "# Head\n\nSome *em* here.\n";
    const view = showAtEnd(text);
    const before = shownMarks(view);
    expect(before.length).toBeGreaterThan(0);
    const at = text.length - "here.\n".length;
    view.dispatch({ changes: { from: at, insert: "**new** " }, selection: { anchor: at + 8 }, userEvent: "input.type" });
    const expected = FILLER + "# Head\n\nSome *em* **new** here.\n";
    expect(view.state.doc.toString()).toBe(expected);
    // Still styled: the heading and the emphasis above the edit keep their marks.
    const after = shownMarks(view);
    const headAndEm = (marks: string[]) => marks.filter((m) => /:(h|em)$/.test(m));
    expect(headAndEm(before).length).toBeGreaterThan(1);
    expect(headAndEm(after)).toEqual(headAndEm(before));
    const real = realMarks(view);
    expect(classesOf(real)).toContain("strong");
    adoptWholeTree(view);
    expect(shownMarks(view)).toEqual(real);
    expect(view.state.doc.toString()).toBe(expected);
  }, 60_000);

  it("styles a woken parked state the same way, without parsing up to the view first", () => {
    const text = FILLER + "## Parked\n\nSome *em* and `code`.\n";
    const view = showAtEnd(text);
    adoptWholeTree(view);
    const parked = parkedForm(view.state);
    view.setState(wakeParked(parked));
    view.dispatch({ effects: EditorView.scrollIntoView(text.length, { y: "end" }) });
    parseVisible(view, text.length);
    expect(syntaxTree(view.state).length).toBeLessThan(text.length - FAR_PARSE);
    const real = realMarks(view);
    expect(classesOf(real)).toContain("h");
    expect(shownMarks(view)).toEqual(real);
  }, 60_000);

  it("leaves the parse in the background for a typed character, and brings it up for Enter", () => {
    const text = FILLER + "- item one\n- item two";
    const view = showAtEnd(text);
    const key = (k: string) => view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    key("x");
    expect(syntaxTree(view.state).length).toBeLessThan(text.length - FAR_PARSE);
    key("Enter");
    // The list continues: the key read the real structure around the cursor.
    expect(view.state.doc.toString()).toBe(text + "\n- ");
  }, 60_000);
});

describe("a document shown where its tree is near", () => {
  it("is parsed up to the view before its first frame and styled from the tree", () => {
    const text = "Some *em* and `code`.\n\n".repeat(Math.floor(FAR_PARSE / 2 / 23)) + "# End *here*\n";
    const view = showAtEnd(text);
    expect(syntaxTree(view.state).length).toBe(text.length);
    const real = realMarks(view);
    expect(classesOf(real)).toContain("h");
    expect(shownMarks(view)).toEqual(real);
  }, 60_000);
});

describe("long lines around the view", () => {
  const longLine = (bytes: number) => "word *em* ".repeat(Math.ceil(bytes / 10));

  const stateOf = (text: string, at: number) =>
    createEditorState(text, at, at, { config: { docPath: "/w/a.md", mode: "source", host: {} }, dark: false });

  it("a range inside a line that starts far above it gets no window", () => {
    const text = FILLER + longLine(FAR_PARSE + 400 * 1024);
    expect(localTree(stateOf(text, text.length), text.length - 100, text.length)).toBeNull();
  });

  it("a window ending inside a long line is cut", () => {
    const text = FILLER + "# Title\n\n" + longLine(900 * 1024);
    const at = FILLER.length;
    const local = localTree(stateOf(text, at), at, at + 100);
    expect(local).not.toBeNull();
    expect(local!.to - (at + 100)).toBeLessThanOrEqual(WINDOW_LIMIT);
    expect(local!.from).toBeLessThanOrEqual(at);
  });
});

describe("restartPoint", () => {
  // "|" marks the position asked about, "^" the expected restart point; the first line is outside the scan.
  const cases: [string, string][] = [
    ["a margin line after a blank line", "x\nintro\n\n^para\nmore|\n"],
    ["the last such line before the position", "x\na\n\nb\n\n^c *d*\ne|\n"],
    ["an indented line is no restart", "x\na\n\n^- item\n\n  cont|\n"],
    ["inside a backtick fence", "x\na\n\n^```\ncode\n\ncode|\n```\n"],
    ["after a closed tilde fence", "x\n~~~~\n~~~\n\nin\n~~~~\n\n^after|\n"],
    ["inside display math", "x\n\n^$$\na\n\nb|\n"],
    ["after one-line display math", "x\n$$ a $$\n\n^b|\n"],
    ["a dashed line is no restart", "x\n^a\n\n---\ntitle: b|\n"],
    ["none in the stretch: its first line", "x\n^a\nb\nc|\n"],
  ];
  it.each(cases)("%s", (_what, marked) => {
    const expected = marked.replace("|", "").indexOf("^");
    const pos = marked.replace("^", "").indexOf("|");
    const doc = Text.of(marked.replace("^", "").replace("|", "").split("\n"));
    expect(restartPoint(doc, pos, pos - 2)).toBe(expected);
  });

  it("starts at the document's start when the stretch reaches it", () => {
    const doc = EditorState.create({ doc: "a\n\nb\n\nc" }).doc;
    expect(restartPoint(doc, doc.length)).toBe(0);
  });
});
