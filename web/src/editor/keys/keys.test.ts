// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorSelection, StateEffect, Transaction } from "@codemirror/state";
import { undo } from "@codemirror/commands";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree, foldEffect } from "@codemirror/language";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { listFold } from "../live/folding";
import { runStructuralKey } from "./index";
import type { StructuralKey } from "./handlers";

// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

// "‸" marks the cursor; two of them mark a selection from the first to the second. (Tables use
// "|", so the cursor has a mark of its own.)
const CARET = "‸";

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(marked: string, mode: EditorMode = "source"): EditorView {
  const parts = marked.split(CARET);
  if (parts.length < 2 || parts.length > 3) throw new Error(`expected one or two carets in ${JSON.stringify(marked)}`);
  const text = parts.join("");
  const anchor = parts[0].length;
  const head = parts.length === 3 ? anchor + parts[1].length : anchor;
  const state = createEditorState(text, anchor, head, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false, standalone: true });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

function marked(view: EditorView): string {
  const doc = view.state.doc.toString();
  const { anchor, head } = view.state.selection.main;
  if (anchor === head) return doc.slice(0, head) + CARET + doc.slice(head);
  const [a, b] = [Math.min(anchor, head), Math.max(anchor, head)];
  return doc.slice(0, a) + CARET + doc.slice(a, b) + CARET + doc.slice(b);
}

function press(text: string, key: StructuralKey, mode: EditorMode = "source"): string {
  const view = makeView(text, mode);
  runStructuralKey(view, key);
  return marked(view);
}

type Row = [name: string, before: string, key: StructuralKey, after: string];

function table(rows: Row[]) {
  it.each(rows)("%s", (_name, before, key, after) => {
    expect(press(before, key)).toBe(after);
  });
}

describe("Enter in lists", () => {
  table([
    ["continues a bullet item", "- item‸", "Enter", "- item\n- ‸"],
    ["continues an ordered item and renumbers the rest", "1. a‸\n2. b", "Enter", "1. a\n2. ‸\n3. b"],
    ["continues a task with an open box", "- [x] done‸", "Enter", "- [x] done\n- [ ] ‸"],
    ["an empty top-level item ends the list", "- item\n- ‸", "Enter", "- item\n‸"],
    ["an empty top-level item keeps the following numbers in order", "1. a\n2. ‸\n3. c", "Enter", "1. a\n‸\n2. c"],
    ["an empty task item ends the list", "- [ ] a\n- [ ] ‸", "Enter", "- [ ] a\n‸"],
    ["an empty nested item moves out a level", "- a\n  - b\n  - ‸", "Enter", "- a\n  - b\n- ‸"],
    ["an empty nested ordered item moves out and renumbers", "1. a\n\t1. b\n\t2. ‸\n2. c", "Enter", "1. a\n\t1. b\n2. ‸\n3. c"],
    ["an empty third-level item moves out one level", "- a\n\t- b\n\t\t- ‸", "Enter", "- a\n\t- b\n\t- ‸"],
    ["a lone marker ends the list", "-‸", "Enter", "‸"],
    ["an empty nested item inside a quote moves out a level", "> - a\n>   - ‸", "Enter", "> - a\n> - ‸"],
    ["an empty nested item takes the items after it along as its children", "- a\n  - ‸\n  - c", "Enter", "- a\n- ‸\n  - c"],
    ["an empty nested item in a space-indented ordered list renumbers the outer list", "1. a\n   1. b\n   2. ‸\n2. c", "Enter", "1. a\n   1. b\n2. ‸\n3. c"],
    ["continues a list inside a quote", "> - a‸", "Enter", "> - a\n> - ‸"],
    ["an empty item inside a quote leaves the quote marker", "> - a\n> - ‸", "Enter", "> - a\n> ‸"],
    ["splits an item in the middle", "- ab‸cd", "Enter", "- ab\n- ‸cd"],
  ]);
});

describe("Enter in quotes and code", () => {
  table([
    ["continues a quote", "> quote‸", "Enter", "> quote\n> ‸"],
    ["a line holding only the marker ends the quote", "> quote\n> ‸", "Enter", "> quote\n‸"],
    ["an empty inner quote line leaves the outer quote", "> > a\n> > ‸", "Enter", "> > a\n> ‸"],
    ["a quote marker without its blank gets one", ">quote‸", "Enter", ">quote\n> ‸"],
    ["a quote inside a list item continues both", "- > a‸", "Enter", "- > a\n  > ‸"],
    ["closes an opening fence", "```js‸", "Enter", "```js\n‸\n```"],
    ["closes a tilde fence keeping its indentation", "  ~~~~‸", "Enter", "  ~~~~\n‸\n  ~~~~"],
    ["closes an unclosed fence with text below", "```‸\nfoo", "Enter", "```\n‸\n```\nfoo"],
    ["a fence that is already closed gets a plain line", "```js‸\ncode\n```", "Enter", "```js\n‸\ncode\n```"],
    ["code inside a quote keeps the marker and the indentation", "> ```\n>   code‸", "Enter", "> ```\n>   code\n>   ‸"],
    ["a fence inside a quote is not closed", "> ```‸", "Enter", "> ```\n> ‸"],
    ["plain text gets a plain line break", "text‸", "Enter", "text\n‸"],
  ]);
});

describe("Backspace", () => {
  table([
    ["after a bullet marker turns it into blanks", "- a\n- ‸", "Backspace", "- a\n  ‸"],
    ["after a quote marker removes it", "> a\n> ‸", "Backspace", "> a\n‸"],
    ["inside text deletes a character", "- ab‸", "Backspace", "- a‸"],
    ["at a line start joins the lines", "a\n‸b", "Backspace", "a‸b"],
  ]);
});

describe("Tab and Shift-Tab on list items", () => {
  table([
    ["a list without nested items indents with a tab", "- a\n- b‸", "Tab", "- a\n\t- b‸"],
    ["nested items with spaces give spaces to the parent's content column", "- a\n  - x\n- b\n- c‸", "Tab", "- a\n  - x\n- b\n  - c‸"],
    ["an ordered parent's content column is reached", "1. a\n   - x\n2. b\n3. c‸", "Tab", "1. a\n   - x\n2. b\n   1. c‸"],
    ["indenting renumbers the ordered list", "1. a\n2. b‸\n3. c", "Tab", "1. a\n\t1. b‸\n2. c"],
    ["the item joins the previous sibling's children", "- a\n  - x\n- b‸", "Tab", "- a\n  - x\n  - b‸"],
    ["children move with their item", "- a\n- b‸\n  - c", "Tab", "- a\n  - b‸\n    - c"],
    ["continuation lines move with their item", "- a\n- b‸\n  more", "Tab", "- a\n\t- b‸\n\t  more"],
    ["the first item has no previous sibling: consumed, unchanged", "- a‸\n- b", "Tab", "- a‸\n- b"],
    ["Mod-] indents like Tab", "- a\n- b‸", "Mod-]", "- a\n\t- b‸"],
    ["a selection over two items indents both", "- a\n- ‸b\n- c‸", "Tab", "- a\n\t- ‸b\n\t- c‸"],
    ["a list inside a quote keeps the marker", "> - a\n> - b‸", "Tab", "> - a\n> \t- b‸"],
    ["the first of two nested items moves up and adopts the second", "- a\n  - b‸\n  - c", "Shift-Tab", "- a\n- b‸\n  - c"],
    ["outdenting renumbers both levels", "1. a\n\t1. b‸\n\t2. c\n2. d", "Shift-Tab", "1. a\n2. b‸\n\t1. c\n3. d"],
    ["outdenting keeps the item's children and adopts the later siblings", "- a\n  - b‸\n    - c\n  - d", "Shift-Tab", "- a\n- b‸\n  - c\n  - d"],
    ["a selected parent and child move together", "- a\n- ‸b\n  - c‸", "Tab", "- a\n  - ‸b\n    - c‸"],
    ["indenting under a task item reaches its content column", "- [ ] a\n  - x\n- [ ] b‸", "Tab", "- [ ] a\n  - x\n  - [ ] b‸"],
    ["a loose list is one list", "- a\n\n- b‸", "Tab", "- a\n\n\t- b‸"],
    ["the ) delimiter is kept when renumbering", "1) a\n2) b‸", "Tab", "1) a\n\t1) b‸"],
    ["adjacent lists with another bullet are one tree", "- a\n* b‸", "Tab", "- a\n\t* b‸"],
    ["a top-level run keeps its first number", "9. a\n10. b‸\n11. c", "Tab", "9. a\n\t1. b‸\n10. c"],
    ["a top-level item does not move", "- a‸", "Shift-Tab", "- a‸"],
    ["a third-level item moves to the second level", "- a\n  - b\n    - c‸", "Shift-Tab", "- a\n  - b\n  - c‸"],
    ["Mod-[ outdents like Shift-Tab", "- a\n\t- b‸", "Mod-[", "- a\n- b‸"],
    ["Tab outside lists indents the line by the indent unit", "text‸", "Tab", "  text‸"],
    ["Tab inside a fenced code block in a list indents the code", "- a\n  ```\n  code‸\n  ```", "Tab", "- a\n  ```\n    code‸\n  ```"],
  ]);
});

describe("Tab in tables", () => {
  it.each([
    ["moves to the next cell", "| a‸ | b |\n| --- | --- |\n| c | d |", "Tab", "| a | ‸b‸ |\n| --- | --- |\n| c | d |"],
    ["moves to the next row's first cell", "| a | b‸ |\n| --- | --- |\n| c | d |", "Tab", "| a | b |\n| --- | --- |\n| ‸c‸ | d |"],
    ["moves back a cell", "| a | b |\n| --- | --- |\n| c | d‸ |", "Shift-Tab", "| a | b |\n| --- | --- |\n| ‸c‸ | d |"],
    ["past the last cell appends a row", "| a | b |\n| --- | --- |\n| c | d‸ |", "Tab", "| a   | b   |\n| --- | --- |\n| c   | d   |\n| ‸    |     |"],
  ] as Row[])("%s", (_name, before, key, after) => {
    expect(press(before, key)).toBe(after);
  });

  it("a table inside a list item still moves between cells", () => {
    expect(press("- | a‸ | b |\n  | --- | --- |", "Tab")).toBe("- | a | ‸b‸ |\n  | --- | --- |");
  });
});

describe("new item after a folded item", () => {
  function foldedView(text: string, line: number): EditorView {
    const view = makeView(text);
    const l = view.state.doc.line(line);
    const range = listFold(view.state, l.from, l.to)!;
    expect(range).not.toBeNull();
    view.dispatch({ effects: foldEffect.of(range), selection: EditorSelection.cursor(l.to) });
    return view;
  }

  it("puts the new sibling after the folded children and renumbers what follows", () => {
    const view = foldedView("1. a‸\n\t- x\n\t- y\n2. b\n3. c", 1);
    expect(runStructuralKey(view, "Enter")).toBe(true);
    expect(marked(view)).toBe("1. a\n\t- x\n\t- y\n2. ‸\n3. b\n4. c");
  });

  it("a folded task item gets an open task", () => {
    const view = foldedView("- [x] a‸\n  more\n- b", 1);
    runStructuralKey(view, "Enter");
    expect(marked(view)).toBe("- [x] a\n  more\n- [ ] ‸\n- b");
  });
});

describe("dispatcher", () => {
  it("a read-only editor consumes Enter and changes nothing; other keys go on", () => {
    const view = makeView("- a‸", "reading");
    expect(runStructuralKey(view, "Enter")).toBe(true);
    expect(runStructuralKey(view, "Tab")).toBe(false);
    expect(runStructuralKey(view, "Backspace")).toBe(false);
    expect(marked(view)).toBe("- a‸");
  });

  it("a key event reaches the structural keys before the default key map", () => {
    const view = makeView("- item‸");
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    expect(marked(view)).toBe("- item\n- ‸");
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", keyCode: 9, bubbles: true, cancelable: true }));
    expect(marked(view)).toBe("- item\n\t- ‸");
  });

  it("during a composition no key is taken", () => {
    const view = makeView("- item‸");
    Object.defineProperty(view, "composing", { get: () => true });
    expect(runStructuralKey(view, "Enter")).toBe(false);
    expect(marked(view)).toBe("- item‸");
  });

  it("an indent is one user input that one undo takes back", () => {
    const view = makeView("1. a\n2. b‸\n3. c");
    let events: (string | undefined)[] = [];
    const seen = EditorView.updateListener.of((u) => {
      events = u.transactions.map((tr) => tr.annotation(Transaction.userEvent));
    });
    view.dispatch({ effects: StateEffect.appendConfig.of(seen) });
    runStructuralKey(view, "Tab");
    expect(events).toEqual(["input"]);
    expect(undo(view)).toBe(true);
    expect(marked(view)).toBe("1. a\n2. b‸\n3. c");
  });
});
