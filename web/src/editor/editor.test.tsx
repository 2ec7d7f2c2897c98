// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { EditorView, runScopeHandlers } from "@codemirror/view";
import { redo, undo } from "@codemirror/commands";
import type { Position } from "../homes/memory";
import { activeEditor, type EditorMode } from "./handle";
import { catchUpTree, createEditorState, editorConfig } from "./extensions";
import { ensureSyntaxTree, foldEffect, foldedRanges, syntaxTree } from "@codemirror/language";
import type { EditorState } from "@codemirror/state";
import { blockSet } from "./live/blocks";
import { applyAgentChange, hasAgentTurn, middleChange, putOutsideText, undoAgentEdit } from "./agentEdits";
import { relativePath, treeLinkText, insertImages, pasteDropExtension } from "./pasteDrop";
import { EditorHost, type EditorHostProps, type HostWorkspace, type ParkedEditor } from "./EditorHost";
import { ParkedStates } from "../tabs/parked";
import { DocumentStore } from "../documents/documentStore";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble } from "../lib/ipcDouble";
import { installFakeDisk } from "../documents/fakeDisk";
import { manualScheduler } from "../lib/testScheduler";
import { setActiveEditor } from "./handle";
import { notices } from "../lib/notices";
import { OUTLINE_DELAY_MS, outlineItems } from "./outlineFeed";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

function makeView(text: string, mode: EditorMode = "source"): EditorView {
  const state = createEditorState(text, text.length, text.length, {
    config: { docPath: "/d/a.md", mode, host: {} },
    dark: false,
  });
  return new EditorView({ state, parent: document.body });
}

/** The tables the live preview shows as widgets in a state. */
const blockCount = (state: EditorState) => state.field(blockSet, false)?.blocks.filter((b) => b.id === "table").length ?? 0;

const key = (k: string) => new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });

describe("agent edits", () => {
  it.each([
    ["same", "abc", "abc", null],
    ["middle", "hello world", "hello brave world", { from: 6, to: 6, insert: "brave " }],
    ["end", "abc", "abX", { from: 2, to: 3, insert: "X" }],
    ["repeated letters", "aaa", "aaaa", { from: 3, to: 3, insert: "a" }],
    ["whole", "abc", "xyz", { from: 0, to: 3, insert: "xyz" }],
  ])("the minimal middle change: %s", (_n, a, b, expected) => {
    expect(middleChange(a, b)).toEqual(expected);
  });

  it("keeps outside edits out of the user's undo, and reverts them as turns", () => {
    const view = makeView("one two three");
    putOutsideText(view, "one 2 two three");
    putOutsideText(view, "one 2 two 3 three");
    expect(undo(view)).toBe(false);
    // A user keystroke closes the turn: the next agent edit starts another.
    view.dispatch({ changes: { from: 0, insert: "X" }, userEvent: "input.type" });
    applyAgentChange(view, { from: view.state.doc.length, to: view.state.doc.length, insert: "!" });
    expect(view.state.doc.toString()).toBe("Xone 2 two 3 three!");
    expect(undoAgentEdit(view)).toBe(true);
    expect(view.state.doc.toString()).toBe("Xone 2 two 3 three");
    expect(undoAgentEdit(view)).toBe(true);
    expect(view.state.doc.toString()).toBe("Xone two three");
    expect(hasAgentTurn(view)).toBe(false);
    expect(undoAgentEdit(view)).toBe(false);
    // The user's own undo still removes the user's keystroke only.
    expect(undo(view)).toBe(true);
    expect(view.state.doc.toString()).toBe("one two three");
    view.destroy();
  });

  it("keeps earlier turns in step when a later turn grows by several agent changes", () => {
    const view = makeView("alpha beta");
    applyAgentChange(view, { from: 5, to: 5, insert: " ONE" });
    view.dispatch({ changes: { from: 0, insert: "> " }, userEvent: "input.type" });
    // The second turn: two agent changes before the user types again.
    applyAgentChange(view, { from: 0, to: 0, insert: "TWO " });
    applyAgentChange(view, { from: 0, to: 0, insert: "THREE " });
    expect(view.state.doc.toString()).toBe("THREE TWO > alpha ONE beta");
    expect(undoAgentEdit(view)).toBe(true);
    expect(view.state.doc.toString()).toBe("> alpha ONE beta");
    expect(undoAgentEdit(view)).toBe(true);
    expect(view.state.doc.toString()).toBe("> alpha beta");
    view.destroy();
  });

  it("brings the user's text back after a conflicting reload replaced it", () => {
    const view = makeView("saved text");
    view.dispatch({ changes: { from: 0, to: 10, insert: "my unsaved draft" }, userEvent: "input.type" });
    putOutsideText(view, "their new text");
    expect(view.state.doc.toString()).toBe("their new text");
    undoAgentEdit(view);
    expect(view.state.doc.toString()).toBe("my unsaved draft");
    view.destroy();
  });
});

describe("a conflicting outside change", () => {
  it.each([
    ["the user's draft", "user"],
    ["an agent's acknowledged writes", "agent"],
  ])("replaces the buffer, and the notice's agent-edit undo brings %s back to be saved", async (_name, writer) => {
    const double = createIpcDouble();
    setIpcBackend(double);
    const disk = installFakeDisk(double, { "/d/a.md": "the original paragraph of saved text\n" });
    await import("diff-match-patch");
    const clock = manualScheduler(0);
    const docs = new DocumentStore(clock);
    await docs.openFile("/d/a.md");
    const state = createEditorState("the original paragraph of saved text\n", 0, 0, {
      config: { docPath: "/d/a.md", mode: "source", host: { onChange: (t) => docs.onEdit(t) } },
      dark: false,
    });
    const view = new EditorView({ state, parent: document.body });
    setActiveEditor({
      view,
      docPath: () => "/d/a.md",
      composing: () => false,
      applyOutsideText: (t: string, o?: { ownTurn?: boolean }) => putOutsideText(view, t, o),
    } as unknown as Parameters<typeof setActiveEditor>[0]);
    notices.clear();
    try {
      if (writer === "user") {
        view.dispatch({ changes: { from: 0, to: 36, insert: "my draft" }, userEvent: "input.type" });
      } else {
        // Two writes of an agent through the bridge, the second replacing the paragraph.
        applyAgentChange(view, { from: 0, to: 0, insert: "first, " });
        applyAgentChange(view, { from: 0, to: 43, insert: "my draft" });
      }
      expect(view.state.doc.toString()).toBe("my draft\n");
      disk.files.set("/d/a.md", "an agent rewrote everything\n");
      docs.handleFileChanged({ path: "/d/a.md", exists: true });
      clock.advance(300);
      for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
      expect(view.state.doc.toString()).toBe("an agent rewrote everything\n");
      const action = notices.notices.find((n) => n.key === "doc:/d/a.md")?.action;
      expect(action?.command).toBe("edit.undoAgentEdit");
      // The editor's own undo cannot restore the draft (the outside edit is not in its history);
      // the agent-edit undo can.
      let afterUndo = "";
      undo({ state: view.state, dispatch: (tr) => void (afterUndo = tr.state.doc.toString()) });
      expect(afterUndo).not.toBe("my draft\n");
      expect(undoAgentEdit(view)).toBe(true);
      expect(view.state.doc.toString()).toBe("my draft\n");
      expect(docs.state).toMatchObject({ currentContent: "my draft\n", dirty: true });
      clock.advance(1500);
      for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
      expect(disk.files.get("/d/a.md")).toBe("my draft\n");
    } finally {
      setActiveEditor(null);
      view.destroy();
      notices.clear();
    }
  });
});

describe("tree catch-up", () => {
  // A long document parsed in full: the bound is generous so that a loaded machine does not fail it.
  it("brings the view's syntax tree past the cursor's block in a long document", { timeout: 60_000 }, () => {
    const text = "# Head\n\n" + "A paragraph with *emphasis* and `code`.\n\n".repeat(20000);
    const view = makeView(text);
    const pos = Math.floor(text.length * 0.8);
    expect(syntaxTree(view.state).length).toBeLessThan(pos);
    catchUpTree(view, pos);
    expect(syntaxTree(view.state).length).toBeGreaterThanOrEqual(view.state.doc.lineAt(pos).to);
    view.destroy();
  });

  it("leaves a state whose tree reaches past the cursor's block as it is, however far the background parse went", () => {
    const text = "# Head\n\n" + "A paragraph with *emphasis* and `code`.\n\n".repeat(2000);
    const view = makeView(text);
    const shown = syntaxTree(view.state);
    const pos = 40;
    expect(shown.length).toBeLessThan(text.length);
    expect(shown.topNode.lastChild!.from).toBeGreaterThan(view.state.doc.lineAt(pos).to);
    // The parse moves on inside the state (as the background parse does) without the view taking it up.
    expect(ensureSyntaxTree(view.state, text.length, 5000)!.length).toBe(text.length);
    const before = view.state;
    catchUpTree(view, pos);
    expect(view.state).toBe(before);
    // Past the end of the shown tree it is brought up.
    catchUpTree(view, shown.length + 100);
    expect(view.state).not.toBe(before);
    expect(syntaxTree(view.state).length).toBe(text.length);
    view.destroy();
  });
});

describe("the Markdown dialect", () => {
  const nodes = (text: string) => {
    const state = createEditorState(text, 0, 0, { config: { docPath: null, mode: "source", host: {} }, dark: false });
    const names = new Set<string>();
    ensureSyntaxTree(state, text.length, 5000)!.iterate({ enter: (n) => void names.add(n.name) });
    return names;
  };

  it.each([
    ["| a | b |\n| - | - |\n| 1 | 2 |\n", "Table"],
    ["- [x] done\n", "Task"],
    ["some ~~struck~~ text\n", "Strikethrough"],
    ["see https://example.com/x now\n", "URL"],
  ])("parses GitHub-flavoured %j", (text, node) => {
    expect(nodes(text).has(node)).toBe(true);
  });

  it.each([
    ["H~2~O\n", "Subscript"],
    ["x^2^\n", "Superscript"],
    ["a :smile: b\n", "Emoji"],
  ])("leaves %j as plain text", (text, node) => {
    expect(nodes(text).has(node)).toBe(false);
  });
});

describe("modes", () => {
  it("reading mode is read-only and consumes Enter; source mode inserts a line", () => {
    const reading = makeView("line", "reading");
    expect(reading.state.readOnly).toBe(true);
    expect(reading.contentDOM.getAttribute("contenteditable")).toBe("false");
    expect(reading.contentDOM.getAttribute("tabindex")).toBe("0");
    expect(runScopeHandlers(reading, key("Enter"), "editor")).toBe(true);
    expect(reading.state.doc.toString()).toBe("line");
    reading.destroy();

    const source = makeView("line", "source");
    expect(runScopeHandlers(source, key("Enter"), "editor")).toBe(true);
    expect(source.state.doc.toString()).toBe("line\n");
    source.destroy();
  });
});

describe("paste and drop", () => {
  it.each([
    ["/a/d", "/a/b/c.md", "../b/c.md"],
    ["/a", "/a/x.md", "x.md"],
    ["/", "/p/q.md", "p/q.md"],
    ["/a/b", "/a/b", "."],
  ])("relative path from %s to %s", (from, to, rel) => {
    expect(relativePath(from, to)).toBe(rel);
  });

  it.each([
    ["/a/d/e.md", "/a/b/c.md", "[c](../b/c.md)"],
    ["/a/d/e.md", "/a/d/Notes.MD", "[Notes](Notes.MD)"],
    ["/a/d/e.md", "/a/img/p.png", "![](../img/p.png)"],
  ])("tree drop into %s of %s", (doc, dragged, text) => {
    expect(treeLinkText(doc, dragged)).toBe(text);
  });

  const image = (name: string) => ({ name, type: "image/png", bytes: async () => new Uint8Array([1, 2]) });

  it("inserts one image with the cursor inside the brackets, two on two lines, none when a save fails", async () => {
    const double = createIpcDouble();
    setIpcBackend(double);
    const disk = installFakeDisk(double, { "/d/a.md": "x" });
    const docs = new DocumentStore();
    await docs.openFile("/d/a.md");
    const view = makeView("x");
    expect(await insertImages(view, docs, [image("a.png")], 1)).toBe(true);
    expect(view.state.doc.toString()).toBe("x![](attachments/img-0000000000000001.png)");
    expect(view.state.selection.main.head).toBe(3);

    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: "" } });
    await insertImages(view, docs, [image("b.png"), image("c.png")], 0);
    expect(view.state.doc.toString()).toBe(
      "![](attachments/img-0000000000000002.png)\n![](attachments/img-0000000000000003.png)",
    );
    expect(view.state.selection.main.head).toBe(view.state.doc.length);

    disk.failWrites("/d/a.md", { code: "WRITE_FAILED", params: { path: "/d/a.md", detail: "full" } });
    const before = view.state.doc.toString();
    expect(await insertImages(view, docs, [image("d.png")], 0)).toBe(false);
    expect(view.state.doc.toString()).toBe(before);
    expect(docs.state.saveError).toBe("Failed to write /d/a.md: full");
    view.destroy();
  });

  it("inserts at the pasted place as it moved with the edits made while the attachment was written", async () => {
    const double = createIpcDouble();
    setIpcBackend(double);
    installFakeDisk(double, { "/d/a.md": "abc" });
    let release!: () => void;
    const written = new Promise<void>((r) => (release = r));
    double.respond("write_attachment", async () => {
      await written;
      return "attachments/p.png";
    });
    const docs = new DocumentStore();
    await docs.openFile("/d/a.md");
    const state = createEditorState("abc", 3, 3, {
      config: { docPath: "/d/a.md", mode: "source", host: { hostExtension: () => pasteDropExtension(docs) } },
      dark: false,
    });
    const view = new EditorView({ state, parent: document.body });
    const inserting = insertImages(view, docs, [image("p.png")], 3);
    // Typing goes on at the cursor and before it while the write is under way.
    view.dispatch({ changes: { from: 3, insert: "de" }, selection: { anchor: 5 }, userEvent: "input.type" });
    view.dispatch({ changes: { from: 0, insert: "X" }, userEvent: "input.type" });
    release();
    expect(await inserting).toBe(true);
    expect(view.state.doc.toString()).toBe("Xabc![](attachments/p.png)de");
    expect(view.state.selection.main.head).toBe(6);
    view.destroy();
  });
});

describe("the editor host", () => {
  let root: Root;
  let container: HTMLDivElement;
  let changes: [string, boolean][];
  let positions: Map<string, Position>;
  let parked: ParkedStates<ParkedEditor>;
  let props: EditorHostProps;

  const hostWs: HostWorkspace = {
    currentRoot: () => "/d",
    positionFor: (_r, p) => positions.get(p) ?? null,
    recordPosition: (_r, p, pos) => void positions.set(p, pos),
    park: (p, s) => parked.park(p, s),
    takeParked: (p) => parked.take(p),
    takeLeaveMark: (p) => parked.takeMark(p),
  };

  async function render(next: Partial<EditorHostProps>): Promise<void> {
    props = { ...props, ...next };
    await act(async () => root.render(<EditorHost {...props} />));
  }

  beforeEach(async () => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
    changes = [];
    positions = new Map();
    parked = new ParkedStates();
    props = {
      initialDoc: "alpha",
      docVersion: 1,
      docPath: "/d/a.md",
      mode: "live",
      initialCursor: "end",
      workspace: hostWs,
      onChange: (t, byUser) => changes.push([t.toString(), byUser]),
    };
    await render({});
  });

  afterEach(async () => {
    await act(async () => root.unmount());
    container.remove();
  });

  const view = () => activeEditor()!.view;

  it("publishes the handle and reports changes with whether the user made them", async () => {
    expect(activeEditor()?.docPath()).toBe("/d/a.md");
    expect(view().state.selection.main.head).toBe(5);
    view().dispatch({ changes: { from: 5, insert: "!" }, userEvent: "input.type" });
    activeEditor()!.applyOutsideText("alpha! and more");
    expect(changes).toEqual([
      ["alpha!", true],
      ["alpha! and more", false],
    ]);
  });

  it("switches modes without replacing the state", async () => {
    view().dispatch({ changes: { from: 0, insert: "x" }, userEvent: "input.type" });
    const before = view().state.doc;
    await render({ mode: "reading" });
    expect(view().state.readOnly).toBe(true);
    await render({ mode: "live" });
    expect(view().state.readOnly).toBe(false);
    expect(view().state.doc).toBe(before);
    expect(undo(view())).toBe(true);
  });

  it("keeps the configuration for a new version of the shown document, and rebuilds it for another path or mode", async () => {
    const config = () => view().state.facet(editorConfig);
    const first = config();
    // A reload of the same document: the text comes in as an outside edit, the configuration stays.
    await render({ docVersion: 2, initialDoc: "alpha reloaded" });
    expect(view().state.doc.toString()).toBe("alpha reloaded");
    expect(config()).toBe(first);
    // The empty buffer cleared again (a home without tabs entered from another one).
    await render({ docVersion: 3, docPath: null, initialDoc: "" });
    const cleared = config();
    expect(cleared.docPath).toBe(null);
    await render({ docVersion: 4, docPath: null, initialDoc: "" });
    expect(config()).toBe(cleared);
    // Another mode in a new version is configured.
    await render({ docVersion: 5, docPath: null, initialDoc: "", mode: "source" });
    expect(config().mode).toBe("source");
    expect(config()).not.toBe(cleared);
  });

  it("parks a left document with its history and restores it; a fresh one opens at its remembered place", async () => {
    view().dispatch({ changes: { from: 0, insert: "typed " }, userEvent: "input.type" });
    positions.set("/d/b.md", { anchor: 1, head: 3, top: 0 });
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "bravo text" });
    expect(view().state.doc.toString()).toBe("bravo text");
    expect(view().state.selection.main).toMatchObject({ anchor: 1, head: 3 });
    expect(positions.get("/d/a.md")).toMatchObject({ anchor: 11, head: 11 });

    await render({ docVersion: 3, docPath: "/d/a.md", initialDoc: "typed alpha" });
    expect(view().state.doc.toString()).toBe("typed alpha");
    expect(undo(view())).toBe(true);
    expect(view().state.doc.toString()).toBe("alpha");
  });

  it("parks a document without its syntax tree and rendering, and brings back its text, cursor, folds, undo, redo and rendering", async () => {
    const text = "# Title\n\nSome *text* here.\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\n## Folded\n\nhidden line\n\n## Last\n\nend\n";
    await render({ docVersion: 2, docPath: "/d/t.md", initialDoc: text });
    const v = view();
    expect(blockCount(v.state)).toBe(1);
    v.dispatch({ changes: { from: 10, insert: "typed " }, userEvent: "input.type" });
    v.dispatch({ changes: { from: 0, insert: "X" }, userEvent: "input.type" });
    undo(v);
    const heading = v.state.doc.toString().indexOf("## Folded");
    const foldFrom = v.state.doc.lineAt(heading).to;
    const foldTo = v.state.doc.toString().indexOf("## Last") - 1;
    v.dispatch({ effects: foldEffect.of({ from: foldFrom, to: foldTo }), selection: { anchor: 12, head: 14 } });
    const doc = v.state.doc;

    await render({ docVersion: 3, docPath: "/d/b.md", initialDoc: "bravo" });
    const kept = parked.take("/d/t.md")!;
    // The text itself (not a copy) and everything typed stay; the tree and the rendering do not.
    expect(kept.state.doc).toBe(doc);
    expect(syntaxTree(kept.state).length).toBe(0);
    expect(kept.state.field(blockSet, false)).toBeUndefined();
    expect(kept.state.selection.main).toMatchObject({ anchor: 12, head: 14 });
    expect(foldedRanges(kept.state).size).toBe(1);
    parked.park("/d/t.md", kept);

    await render({ docVersion: 4, docPath: "/d/t.md", initialDoc: doc.toString() });
    const w = view();
    expect(w.state.doc).toBe(doc);
    expect(w.state.selection.main).toMatchObject({ anchor: 12, head: 14 });
    const folds: [number, number][] = [];
    foldedRanges(w.state).between(0, w.state.doc.length, (from, to) => void folds.push([from, to]));
    expect(folds).toEqual([[foldFrom, foldTo]]);
    expect(syntaxTree(w.state).length).toBeGreaterThan(0);
    expect(blockCount(w.state)).toBe(1);
    expect(w.dom.querySelectorAll(".cm-line").length).toBeGreaterThan(0);
    // Redo brings back the undone "X"; undo takes back both edits typed before the switch.
    expect(redo(w)).toBe(true);
    expect(w.state.doc.toString().startsWith("X# Title")).toBe(true);
    expect(undo(w)).toBe(true);
    expect(undo(w)).toBe(true);
    expect(w.state.doc.toString()).toBe(text);
    expect(undo(w)).toBe(false);
  });

  it("a document closed meanwhile comes back fresh, without the parked history", async () => {
    view().dispatch({ changes: { from: 0, insert: "typed " }, userEvent: "input.type" });
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "bravo" });
    parked.drop("/d/a.md");
    await render({ docVersion: 3, docPath: "/d/a.md", initialDoc: "typed alpha", initialCursor: "start" });
    expect(undo(view())).toBe(false);
  });

  it("waits for an input-method composition to end before showing a reloaded document", async () => {
    const v = view();
    Object.defineProperty(v, "composing", { configurable: true, get: () => true });
    await render({ docVersion: 2, docPath: "/d/a.md", initialDoc: "reloaded" });
    expect(v.state.doc.toString()).toBe("alpha");
    Object.defineProperty(v, "composing", { configurable: true, get: () => false });
    v.contentDOM.dispatchEvent(new CompositionEvent("compositionend"));
    await act(async () => new Promise((r) => setTimeout(r, 5)));
    expect(v.state.doc.toString()).toBe("reloaded");
    // Shown as an outside edit: not in the user's history.
    expect(undo(v)).toBe(false);
  });

  it("adds no style rules to the page when it shows other documents or changes appearance", async () => {
    const styleText = () => [...document.head.querySelectorAll("style")].map((s) => s.textContent).join("");
    const before = styleText();
    expect(before).toContain("cm-");
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "bravo" });
    await render({ docVersion: 3, docPath: "/d/c.md", initialDoc: "charlie" });
    document.documentElement.classList.add("dark");
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(view().state.facet(EditorView.darkTheme)).toBe(true);
    document.documentElement.classList.remove("dark");
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(view().state.facet(EditorView.darkTheme)).toBe(false);
    expect(styleText()).toBe(before);
  });

  it("takes the focus after the frame that shows a document; a key pressed before goes to the editor", async () => {
    await act(async () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    expect(view().hasFocus).toBe(true);
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "bravo" });
    // Shown, but the focus waits for the frame; a key pressed meanwhile hands it over.
    expect(view().hasFocus).toBe(false);
    expect(document.activeElement).toBe(document.body);
    document.body.dispatchEvent(key("b"));
    expect(view().hasFocus).toBe(true);

    await render({ docVersion: 3, docPath: "/d/c.md", initialDoc: "charlie" });
    expect(view().hasFocus).toBe(false);
    await act(async () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    expect(view().hasFocus).toBe(true);
  });

  it("publishes the document's headings once it is shown and after each pause in typing, and clears them when taken down", async () => {
    const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));
    let published = 0;
    const stop = outlineItems.subscribe(() => published++);
    await render({ docVersion: 2, docPath: "/d/h.md", initialDoc: "# One\n\ntext\n\n## Two\n" });
    await wait(OUTLINE_DELAY_MS + 20);
    expect(outlineItems.get()).toEqual([
      { text: "One", level: 1, from: 0 },
      { text: "Two", level: 2, from: 13 },
    ]);
    // The pause between keys is measured on a clock of the test's own, so that a slow machine
    // cannot stretch it past the delay.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const pass = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
    try {
      view().dispatch({ changes: { from: 0, insert: "# Zero\n" }, userEvent: "input.type" });
      await pass(OUTLINE_DELAY_MS / 2);
      view().dispatch({ changes: { from: 9, insert: "x" }, userEvent: "input.type" });
      await pass(OUTLINE_DELAY_MS / 2 + 20);
      // The delay started again with the second change.
      expect(outlineItems.get().map((i) => i.text)).toEqual(["One", "Two"]);
      await pass(OUTLINE_DELAY_MS);
    } finally {
      vi.useRealTimers();
    }
    expect(outlineItems.get()).toEqual([
      { text: "Zero", level: 1, from: 0 },
      { text: "xOne", level: 1, from: 7 },
      { text: "Two", level: 2, from: 21 },
    ]);
    await act(async () => root.unmount());
    expect(outlineItems.get()).toEqual([]);
    expect(published).toBe(3);
    stop();
    root = createRoot(container);
  });

  it("leaves a due outline unbuilt while nothing listens, and builds it for the next reader", async () => {
    await render({ docVersion: 2, docPath: "/d/h.md", initialDoc: "# One\n" });
    await act(async () => new Promise((r) => setTimeout(r, OUTLINE_DELAY_MS + 20)));
    view().dispatch({ changes: { from: 2, insert: "Just " }, userEvent: "input.type" });
    await act(async () => new Promise((r) => setTimeout(r, OUTLINE_DELAY_MS + 20)));
    expect(outlineItems.get()).toEqual([{ text: "Just One", level: 1, from: 0 }]);
  });

  it("shows the text a version has when it is shown, also when it changed while a composition held it back", async () => {
    let stored = "bravo";
    const v = view();
    Object.defineProperty(v, "composing", { configurable: true, get: () => true });
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "", readDoc: () => stored });
    // An agent's write lands in the store while the editor still shows a.md.
    stored = "bravo, written by an agent";
    expect(v.state.doc.toString()).toBe("alpha");
    Object.defineProperty(v, "composing", { configurable: true, get: () => false });
    v.contentDOM.dispatchEvent(new CompositionEvent("compositionend"));
    await act(async () => new Promise((r) => setTimeout(r, 5)));
    expect(v.state.doc.toString()).toBe("bravo, written by an agent");
  });

  it("records the place noted before a switch, unless the editor moved after the note", async () => {
    view().dispatch({ selection: { anchor: 1, head: 3 } });
    activeEditor()!.noteLeaving!();
    await render({ docVersion: 2, docPath: "/d/b.md", initialDoc: "bravo" });
    expect(positions.get("/d/a.md")).toMatchObject({ anchor: 1, head: 3 });

    view().dispatch({ selection: { anchor: 2 } });
    activeEditor()!.noteLeaving!();
    // A keystroke between the note and the switch: the note is stale.
    view().dispatch({ changes: { from: 5, insert: "!" }, selection: { anchor: 6 }, userEvent: "input.type" });
    await render({ docVersion: 3, docPath: "/d/a.md", initialDoc: "alpha" });
    expect(positions.get("/d/b.md")).toMatchObject({ anchor: 6, head: 6 });
  });

  it("records the position when it is taken down", async () => {
    view().dispatch({ selection: { anchor: 2, head: 4 } });
    await act(async () => root.unmount());
    expect(positions.get("/d/a.md")).toMatchObject({ anchor: 2, head: 4 });
    expect(activeEditor()).toBeNull();
    root = createRoot(container);
  });
});

// The agent-edit mark must keep reloads out of the undo history even when they are the first change.
it("an outside edit as the first change is not undoable", () => {
  const v = makeView("a");
  putOutsideText(v, "ab");
  expect(v.state.doc.toString()).toBe("ab");
  expect(undo(v)).toBe(false);
  v.destroy();
});
