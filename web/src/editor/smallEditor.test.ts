// @vitest-environment jsdom
// What a table cell's editor and a property field share: pasted line breaks end up as blanks in
// the one line, and undo and redo in them act on the main editor's history.
import { afterEach, describe, expect, it } from "vitest";
import { EditorView, runScopeHandlers } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "./extensions";
import { activeCellEditor } from "./tables/cellEditor";
import { activeField } from "./frontmatter/field";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(text: string): EditorView {
  const state = createEditorState(text, text.length, text.length, { config: { docPath: "/d/doc.md", mode: "live", host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

function press(el: Element | null): void {
  expect(el).not.toBeNull();
  el!.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true }));
}

interface Small {
  name: string;
  /** A document whose text in the editor is "x". */
  text: string;
  open: (view: EditorView) => void;
  inner: (view: EditorView) => EditorView | undefined;
  /** The document with the editor's text "x" replaced by another. */
  withText: (t: string) => string;
}

const editors: Small[] = [
  {
    name: "a table cell",
    text: "| a | b |\n| - | - |\n| x | z |\n",
    open: (view) => press(view.contentDOM.querySelector('.tw-table-cell[data-row="1"][data-col="0"]')),
    inner: (view) => activeCellEditor(view)?.inner,
    withText: (t) => `| a | b |\n| - | - |\n| ${t} | z |\n`,
  },
  {
    name: "a property value",
    text: "---\ntitle: x\n---\nBody",
    open: (view) => press(view.dom.querySelector('.tw-prop-row[data-index="0"] .tw-prop-value')),
    inner: (view) => activeField(view)?.inner,
    withText: (t) => `---\ntitle: ${t}\n---\nBody`,
  },
];

function opened(ed: Small): { view: EditorView; inner: () => EditorView } {
  const view = makeView(ed.text);
  ed.open(view);
  const inner = () => {
    const v = ed.inner(view);
    if (!v) throw new Error(`${ed.name}: no editor open`);
    return v;
  };
  expect(inner().state.doc.toString()).toBe("x");
  return { view, inner };
}

function paste(target: EditorView, text: string): void {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", {
    value: { getData: (type: string) => (type === "text/plain" ? text : ""), types: ["text/plain"], items: [] },
  });
  target.contentDOM.dispatchEvent(event);
}

const pastes: [string, string][] = [
  ["a\rb", "a b"],
  ["1\r\n2\r3", "1 2 3"],
  ["p\n\rq", "p  q"],
];

describe.each(editors)("the one-line editor of $name", (ed) => {
  it.each(pastes)("a paste of %j at the end of the text writes %j, on one line", (pasted, want) => {
    const { view, inner } = opened(ed);
    inner().dispatch({ selection: { anchor: 1 } });
    paste(inner(), pasted);
    expect(inner().state.doc.toString()).toBe(`x${want}`);
    expect(inner().state.doc.lines).toBe(1);
    expect(view.state.doc.toString()).toBe(ed.withText(`x${want}`));
  });

  it("undo and redo keys in it act on the main editor's history", () => {
    const { view, inner } = opened(ed);
    inner().dispatch({ changes: { from: 1, insert: "yz" }, userEvent: "input.type" });
    expect(view.state.doc.toString()).toBe(ed.withText("xyz"));
    const keys: [KeyboardEventInit, string][] = [
      [{ key: "z", keyCode: 90, ctrlKey: true }, "x"],
      [{ key: "Z", keyCode: 90, ctrlKey: true, shiftKey: true }, "xyz"],
      [{ key: "z", keyCode: 90, ctrlKey: true }, "x"],
      [{ key: "y", keyCode: 89, ctrlKey: true }, "xyz"],
    ];
    for (const [init, want] of keys) {
      expect(runScopeHandlers(inner(), new KeyboardEvent("keydown", init), "editor")).toBe(true);
      expect(view.state.doc.toString()).toBe(ed.withText(want));
    }
  });
});
