// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { searchPanelOpen } from "@codemirror/search";
import {
  commandState,
  getCommand,
  installGlobalKeyHandler,
  resetRegistryForTests,
  setKeyPlatform,
} from "../../lib/commands";
import { registerCatalogue } from "../../commands/catalogue";
import { createEditorState } from "../extensions";
import { setActiveEditor, type EditorHandle } from "../handle";
import { workspaceCommands } from "../../workspace/commands";
import type { Workspace } from "../../workspace/workspaceStore";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

let view: EditorView | null = null;
let uninstall: (() => void) | null = null;
const docs = { state: { path: null as string | null } };

function showEditor(): EditorView {
  const state = createEditorState("alpha beta", 0, 0, { config: { docPath: docs.state.path, mode: "live", host: {} }, dark: false });
  view = new EditorView({ state, parent: document.body });
  setActiveEditor({ view } as unknown as EditorHandle);
  return view;
}

beforeEach(() => {
  resetRegistryForTests();
  setKeyPlatform("linux");
  registerCatalogue(workspaceCommands({ docs } as unknown as Workspace), { insideShell: true });
  uninstall = installGlobalKeyHandler(window);
});

afterEach(() => {
  uninstall?.();
  setActiveEditor(null);
  view?.destroy();
  view = null;
  docs.state.path = null;
  document.body.replaceChildren();
  setKeyPlatform(null);
});

describe("edit.find", () => {
  it("is bound to mod+f in the app scope and kept from agents as window chrome", () => {
    const cmd = getCommand("edit.find")!;
    expect(cmd.keys).toEqual(["mod+f"]);
    expect(cmd.keyScope ?? "app").toBe("app");
    expect(cmd.agent).toMatchObject({ via: "none", because: "chrome" });
  });

  it.each([
    ["no editor, no document", false, null, "hidden"],
    ["the empty editor", true, null, "hidden"],
    ["a document without an editor", false, "/d/a.md", "hidden"],
    ["an open document", true, "/d/a.md", "enabled"],
  ])("with %s it is %s", (_name, editor, path, want) => {
    docs.state.path = path;
    if (editor) showEditor();
    expect(commandState(getCommand("edit.find")!).state).toBe(want);
  });

  it("is not disabled in reading mode", () => {
    docs.state.path = "/d/a.md";
    const v = showEditor();
    const state = createEditorState("x", 0, 0, { config: { docPath: "/d/a.md", mode: "reading", host: {} }, dark: false });
    v.setState(state);
    expect(v.state.readOnly).toBe(true);
    expect(commandState(getCommand("edit.find")!).state).toBe("enabled");
  });

  it("ctrl+f with the focus outside the editor opens the active editor's find panel", () => {
    docs.state.path = "/d/a.md";
    const v = showEditor();
    const tab = document.createElement("button");
    tab.textContent = "a.md";
    document.body.append(tab);
    tab.focus();
    expect(v.hasFocus).toBe(false);
    const e = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, bubbles: true, cancelable: true });
    tab.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(searchPanelOpen(v.state)).toBe(true);
    expect(document.activeElement).toBe(v.dom.querySelector("input[name=find]"));
  });

  it("ctrl+f in the empty editor is swallowed and opens nothing", () => {
    const v = showEditor();
    v.contentDOM.focus();
    const e = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, bubbles: true, cancelable: true });
    v.contentDOM.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(searchPanelOpen(v.state)).toBe(false);
    expect(v.dom.querySelector(".tw-find")).toBeNull();
  });
});
