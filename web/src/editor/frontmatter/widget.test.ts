// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EditorSelection } from "@codemirror/state";
import { EditorView, runScopeHandlers } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { activeField } from "./field";
import { propEditorOf, sourceEditing } from "./state";
import { frontMatterCommands } from "./commands";
import { editable } from "../live/blocks";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function makeView(text: string, mode: EditorMode = "live", cursor = text.length): EditorView {
  const state = createEditorState(text, cursor, cursor, { config: { docPath: "/d/doc.md", mode, host: {} }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

const doc = (view: EditorView) => view.state.doc.toString();
const q = (view: EditorView, sel: string) => view.dom.querySelector<HTMLElement>(sel);
const rows = (view: EditorView) =>
  [...view.dom.querySelectorAll(".tw-prop-row")].map((r) => [r.querySelector(".tw-prop-key")!.textContent, r.querySelector(".tw-prop-value")!.textContent]);
function press(el: Element | null) {
  expect(el).not.toBeNull();
  el!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
}
/** Types into the open field: replaces its text. */
function typeInField(view: EditorView, text: string) {
  const f = activeField(view)!;
  f.inner.dispatch({ changes: { from: 0, to: f.inner.state.doc.length, insert: text }, userEvent: "input.type" });
}
function key(view: EditorView, name: string) {
  const f = activeField(view)!;
  const ev = new KeyboardEvent("keydown", { key: name, shiftKey: name === "ShiftTab" });
  return runScopeHandlers(f.inner, name === "ShiftTab" ? new KeyboardEvent("keydown", { key: "Tab", shiftKey: true }) : ev, "editor");
}

const NOTE = "---\ntitle: Hello\ntags: [a, b]\nlist:\n  - x\n---\nBody";

describe("properties view", () => {
  it("replaces parsing front matter with rows in live and reading modes, never in source mode", () => {
    const live = makeView(NOTE);
    expect(rows(live)).toEqual([["title", "Hello"], ["tags", "[a, b]"], ["list", "\n  - x"]]);
    expect(q(live, ".tw-prop-readonly")?.textContent).toBe("\n  - x");
    expect(q(live, ".tw-props-add")?.textContent).toBe("+ Add property");
    expect(view0Lines(live)).not.toContain("title: Hello");
    const reading = makeView(NOTE, "reading");
    expect(rows(reading)).toHaveLength(3);
    expect(q(reading, ".tw-prop-delete")).toBeNull();
    expect(q(reading, ".tw-props-footer")).toBeNull();
    expect(q(makeView(NOTE, "source"), ".tw-props")).toBeNull();
  });

  it.each([
    ["does not parse", "---\ntitle: x\nnot a key line\n---\nBody", "title: x"],
    ["closes after line 100", `---\n${Array.from({ length: 99 }, (_, i) => `k${i}: v`).join("\n")}\n---\nBody`, "k0: v"],
  ])("shows the source when the front matter %s", (_n, text, line) => {
    const view = makeView(text);
    expect(q(view, ".tw-props")).toBeNull();
    expect(view0Lines(view)).toContain(line);
  });

  it("a value field writes every change back at once, encoded, and leaves unchanged values alone", () => {
    const view = makeView("---\ntitle: Hello\nq: 'it''s'\n---\nBody");
    press(q(view, '.tw-prop-row[data-index="0"] .tw-prop-value'));
    expect(propEditorOf(view.state)).toMatchObject({ index: 0, part: "value" });
    expect(activeField(view)!.text).toBe("Hello");
    typeInField(view, "a: b");
    expect(doc(view)).toBe("---\ntitle: \"a: b\"\nq: 'it''s'\n---\nBody");
    typeInField(view, 'C:\\temp\\ "x"');
    expect(doc(view)).toBe("---\ntitle: C:\\temp\\ \"x\"\nq: 'it''s'\n---\nBody");
    typeInField(view, '"x" C:\\temp\\');
    expect(doc(view)).toBe("---\ntitle: \"\\\"x\\\" C:\\\\temp\\\\\"\nq: 'it''s'\n---\nBody");
    // Tab goes to the next field (the key of the next property); the single-quoted value shows decoded.
    key(view, "Tab");
    expect(propEditorOf(view.state)).toMatchObject({ index: 1, part: "key" });
    key(view, "Tab");
    expect(activeField(view)!.text).toBe("it's");
    key(view, "Tab");
    expect(propEditorOf(view.state)).toMatchObject({ index: 1, part: "value" });
    expect(doc(view)).toContain("q: 'it''s'");
    // Escape closes the field with the cursor after the front matter.
    key(view, "Escape");
    expect(propEditorOf(view.state)).toBeNull();
    expect(view.state.selection.main.head).toBe(doc(view).indexOf("Body"));
  });

  it("a key field writes keys with ': ' made '- ' and never writes a key that would not read back", () => {
    const view = makeView("---\ntitle: x\n---\n");
    press(q(view, ".tw-prop-key"));
    typeInField(view, "#x");
    expect(doc(view)).toBe("---\ntitle: x\n---\n");
    typeInField(view, "a: b");
    expect(doc(view)).toBe("---\na- b: x\n---\n");
  });

  it("the delete button removes the property's lines; undo brings them back", async () => {
    const view = makeView(NOTE);
    press(q(view, '.tw-prop-row[data-index="2"] .tw-prop-delete'));
    expect(doc(view)).toBe("---\ntitle: Hello\ntags: [a, b]\n---\nBody");
    const { undo } = await import("@codemirror/commands");
    undo(view);
    expect(doc(view)).toBe(NOTE);
  });

  it("Edit source shows the YAML until the cursor leaves the front matter", () => {
    const view = makeView(NOTE);
    press(q(view, ".tw-props-source"));
    expect(sourceEditing(view.state)).toBe(true);
    expect(q(view, ".tw-props")).toBeNull();
    expect(view.state.selection.main.head).toBe(4);
    view.dispatch({ selection: EditorSelection.cursor(doc(view).length) });
    expect(sourceEditing(view.state)).toBe(false);
    expect(q(view, ".tw-props")).not.toBeNull();
  });

  it("Up from below enters the last property (its key when read-only); Down on the last closes", () => {
    const view = makeView(NOTE, "live", NOTE.indexOf("Body"));
    const block = editable(view.state).find((b) => b.id === "frontmatter");
    expect(block).toMatchObject({ mode: "B", from: 0 });
    runScopeHandlers(view, new KeyboardEvent("keydown", { key: "ArrowUp" }), "editor");
    expect(propEditorOf(view.state)).toMatchObject({ index: 2, part: "key" });
    key(view, "ArrowUp");
    expect(propEditorOf(view.state)).toMatchObject({ index: 1, part: "key" });
    key(view, "ArrowDown");
    key(view, "ArrowDown");
    expect(propEditorOf(view.state)).toBeNull();
    expect(view.state.selection.main.head).toBe(NOTE.indexOf("Body"));
  });
});

function view0Lines(view: EditorView): string[] {
  return [...view.contentDOM.querySelectorAll(".cm-line")].map((l) => l.textContent ?? "");
}

describe("commands", () => {
  const cmds = frontMatterCommands(() => true);
  const cmd = (id: string) => cmds.find((c) => c.id === id)!;

  it("properties.add opens the new property's key with its name selected, in a new block when there is none", () => {
    const view = makeView("Body");
    cmd("properties.add").run!({ editor: view });
    expect(doc(view)).toBe("---\nproperty: \n---\n\nBody");
    expect(propEditorOf(view.state)).toMatchObject({ index: 0, part: "key", caret: "all" });
    cmd("properties.add").run!({ editor: view });
    expect(doc(view)).toBe("---\nproperty: \nproperty: \n---\n\nBody");
    expect(propEditorOf(view.state)).toMatchObject({ index: 1, part: "key" });
  });

  it("properties.add in source mode selects the inserted name", () => {
    const view = makeView("---\na: 1\n---\nBody", "source");
    cmd("properties.add").run!({ editor: view });
    expect(doc(view)).toBe("---\na: 1\nproperty: \n---\nBody");
    const sel = view.state.selection.main;
    expect(view.state.sliceDoc(sel.from, sel.to)).toBe("property");
  });

  it("properties.add on front matter closing after line 100 adds to that block instead of a second one", () => {
    const text = `---\n${Array.from({ length: 120 }, (_, i) => `k${i}: v`).join("\n")}\n---\nBody`;
    const view = makeView(text);
    expect(cmd("properties.add").when!({ editor: view })).toBe(true);
    cmd("properties.add").run!({ editor: view });
    expect(doc(view).match(/^---$/gm)).toHaveLength(2);
    expect(doc(view)).toContain("k119: v\nproperty: \n---\nBody");
  });

  it("properties.add is offered only where front matter parses, and not in reading mode", () => {
    expect(cmd("properties.add").when!({ editor: makeView("---\nk: v\njunk line\n---\n") })).toBe(false);
    expect(cmd("properties.add").disabledReason!({ editor: makeView("x", "reading") })).toBe("Not editable in reading mode");
  });

  it("skill.insertFrontmatter inserts name and description and opens the first value; not with front matter", () => {
    const view = makeView("Body", "live", 0);
    expect(cmd("skill.insertFrontmatter").when!({ editor: view })).toBe(true);
    cmd("skill.insertFrontmatter").run!({ editor: view });
    expect(doc(view)).toBe("---\nname: \ndescription: \n---\n\nBody");
    expect(propEditorOf(view.state)).toMatchObject({ index: 0, part: "value" });
    typeInField(view, "my-skill");
    expect(doc(view)).toBe("---\nname: my-skill\ndescription: \n---\n\nBody");
    expect(cmd("skill.insertFrontmatter").when!({ editor: view })).toBe(false);
  });
});
