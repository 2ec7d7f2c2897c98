// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble } from "../lib/ipcDouble";
import { commandState, getCommand, resetRegistryForTests, runCommandAndWait } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { sessionsFor } from "../terminals/install";
import { sidebarCommands, sidebarFor } from "./install";
import { history, undoDepth } from "@codemirror/commands";

// The editor measures where it scrolls to; the test document has no layout.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

let ws: Workspace;
const editor = (doc: string, anchor: number, head: number, readOnly = false) =>
  new EditorView({
    state: EditorState.create({ doc, selection: { anchor, head }, extensions: [history(), EditorState.readOnly.of(readOnly)] }),
  });

beforeEach(() => {
  setIpcBackend(createIpcDouble());
  resetRegistryForTests();
  ws = new Workspace({ kv: mapStorage() });
  ws.patch({ entered: true, home: { root: "/w", kind: "opened" } });
  registerCatalogue(sidebarCommands(ws), { insideShell: true });
});

describe("inserting an agent reply", () => {
  it("replaces the selection with the given text as typing, the cursor after it", async () => {
    const view = editor("hello world", 6, 11);
    expect(await runCommandAndWait("edit.insertAgentReply", { editor: view, text: "there" })).toBe(true);
    expect(view.state.doc.toString()).toBe("hello there");
    expect(view.state.selection.main.head).toBe(11);
    expect(undoDepth(view.state)).toBe(1);
  });

  it("takes the faced agent's newest reply without a text; is disabled without one and in reading mode", async () => {
    const cmd = getCommand("edit.insertAgentReply")!;
    const view = editor("x", 1, 1);
    expect(commandState(cmd, { editor: view })).toEqual({ state: "disabled", reason: "No reply to insert yet" });
    sessionsFor(ws).loaded([{ id: 4, home: "/w", profile: "codex", kind: "agent", name: "n", fullName: "n · Codex", alive: true, exitCode: null }]);
    sidebarFor(ws).model.receive("from the agent", 4);
    await runCommandAndWait("edit.insertAgentReply", { editor: view });
    expect(view.state.doc.toString()).toBe("xfrom the agent");
    expect(commandState(cmd, { editor: editor("x", 0, 0, true), text: "t" }).state).toBe("disabled");
  });
});
