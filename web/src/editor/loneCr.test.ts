// @vitest-environment jsdom
// Only LF ends a line in the editor, as in both section engines: a lone CR is a character of its
// line, kept through editing and saving, and pasted text arrives with LF line breaks.
import { afterEach, describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { activeCellEditor } from "./tables/cellEditor";
import { createEditorState } from "./extensions";
import { outlineItems } from "./outlineFeed";
import { normalizeLineBreaks } from "./pasteDrop";
import { readSection, readSectionIn, sectionIndexOf } from "../lib/sections";
import { DocumentStore } from "../documents/documentStore";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble } from "../lib/ipcDouble";
import { installFakeDisk } from "../documents/fakeDisk";
import { manualScheduler } from "../lib/testScheduler";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  while (views.length) views.pop()!.destroy();
});

function makeView(text: string, opts: { standalone?: boolean; onChange?: (t: string) => void } = {}): EditorView {
  const state = createEditorState(text, 0, 0, {
    config: { docPath: "/d/a.md", mode: "live", host: { onChange: (t) => opts.onChange?.(t.toString()) } },
    dark: false,
    standalone: opts.standalone,
  });
  const view = new EditorView({ state, parent: document.body });
  views.push(view);
  return view;
}

/** The whole-document answer of the live buffer, read the way the bridge reads it. */
function liveRead(view: EditorView, heading: string | null) {
  const doc = view.state.doc;
  return readSectionIn(sectionIndexOf(doc, () => doc.toString()), (f, t) => doc.sliceString(f, t), heading);
}

describe("a lone CR in the editor", () => {
  it.each([
    ["before a heading marker", "a\r# B\nbody\n"],
    ["alone", "\r"],
    ["doubled", "x\r\ry\n"],
    ["at the end of a heading", "# A\r\nbody\n"],
    ["inside a heading", "# A\rB\n## C\n"],
  ])("%s: the text comes out as it went in, cut into lines at LF only", (_name, text) => {
    for (const standalone of [false, true]) {
      const view = makeView(text, { standalone });
      expect(view.state.doc.toString()).toBe(text);
      expect(view.state.doc.lines).toBe(text.split("\n").length);
      expect(view.state.sliceDoc()).toBe(text);
    }
  });

  it.each([
    ["a\r# B\nbody\n", [], "f90f24527fd19c8e"],
    ["# A\nx\r# C\ny\n", ["A"], null],
    ["# A\rB\n## C\n", ["A\rB", "A\rB::C"], null],
  ])("the live buffer's outline and hash of %j equal those of the text on disk", (text, outline, hash) => {
    const view = makeView(text);
    const live = liveRead(view, null);
    const disk = readSection(text, null);
    expect(live).toEqual(disk);
    expect(live).toMatchObject({ outline, content: text });
    if (hash) expect(live).toMatchObject({ baseHash: hash });
    outlineItems.publish(view);
    expect(outlineItems.get().map((i) => i.text)).toEqual(outline.map((a) => a.split("::").pop()));
  });

  it("survives typing and saving", async () => {
    const double = createIpcDouble();
    setIpcBackend(double);
    const disk = installFakeDisk(double, { "/d/a.md": "a\r# B\nbody\n" });
    const docs = new DocumentStore(manualScheduler(0));
    await docs.openFile("/d/a.md");
    expect(docs.state.currentContent).toBe("a\r# B\nbody\n");
    const view = makeView(docs.state.currentContent, { onChange: (t) => docs.onEdit(t) });
    view.dispatch({ changes: { from: view.state.doc.length, insert: "more" }, userEvent: "input.type" });
    view.dispatch({ changes: { from: 1, insert: "!" }, userEvent: "input.type" });
    await docs.flush();
    expect(disk.files.get("/d/a.md")).toBe("a!\r# B\nbody\nmore");
  });
});

describe("a lone CR in a table cell", () => {
  it("stays in the cell while the cell is edited, and the row stays one line", () => {
    const text = "| a | b |\n| - | - |\n| x\ry | z |\n";
    const view = makeView(text);
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    const cell = view.contentDOM.querySelector('.tw-table-cell[data-row="1"][data-col="0"]') as HTMLElement;
    cell.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true }));
    const inner = activeCellEditor(view)!.inner;
    expect(inner.state.doc.toString()).toBe("x\ry");
    expect(inner.state.doc.lines).toBe(1);
    inner.dispatch({ changes: { from: inner.state.doc.length, insert: "!" }, userEvent: "input.type" });
    expect(view.state.doc.toString()).toBe("| a | b |\n| - | - |\n| x\ry! | z |\n");
  });
});

describe("pasted and dropped text", () => {
  it.each([
    ["a\r\nb", "a\nb"],
    ["a\rb", "a\nb"],
    ["a\r\r\nb\n\rc", "a\n\nb\n\nc"],
    ["plain\n", "plain\n"],
    ["", ""],
  ])("%j arrives as %j", (pasted, want) => {
    expect(normalizeLineBreaks(pasted)).toBe(want);
    const view = makeView("");
    const filters = view.state.facet(EditorView.clipboardInputFilter);
    expect(filters.reduce((t, f) => f(t, view.state), pasted)).toBe(want);
  });

  it("a paste of CR LF and lone CR text inserts LF line breaks", () => {
    const view = makeView("x");
    view.dispatch({ selection: { anchor: 1 } });
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", {
      value: { getData: (type: string) => (type === "text/plain" ? "1\r\n2\r3" : ""), types: ["text/plain"], items: [] },
    });
    view.contentDOM.dispatchEvent(event);
    expect(view.state.doc.toString()).toBe("x1\n2\n3");
    expect(view.state.doc.lines).toBe(3);
  });
});
