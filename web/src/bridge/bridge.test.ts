// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorView } from "@codemirror/view";
import { EditorSelection } from "@codemirror/state";
import { undo } from "@codemirror/commands";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { Workspace } from "../workspace/workspaceStore";
import type { KeyValue } from "../homes/memory";
import { createEditorState } from "../editor/extensions";
import type { EditorHandle } from "../editor/handle";
import { hasAgentTurn } from "../editor/agentEdits";
import { AGENT, registerCommands, resetRegistryForTests, type Command } from "../lib/commands";
import { sectionHash, sectionIndex, sectionIndexOf } from "../lib/sections";
import { BRIDGE_EVENT, CHANGE_MARGIN_MS, listenBridgeRequests, type BridgeDeps } from "./answers";
import { FLASH_MS, GLOW_MS, markedLines, setVisualsClock } from "./visuals";
import { terminalActivity } from "./activity";
import { installWorkspaceReporter, REPORT_DELAY_MS } from "./reporter";

// jsdom lays nothing out; the editor's measuring asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const DOC = "# Title\n\nintro\n\n## Setup\n\nstep one\n\n## Usage\n\nrun it\n";
const NOW = 5_000_000;

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}

function memoryKv(): KeyValue {
  const m = new Map<string, string>();
  return {
    get: (k) => m.get(k) ?? null,
    set: (k, v) => void m.set(k, v),
    remove: (k) => void m.delete(k),
    keys: () => [...m.keys()],
  };
}

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let docs: DocumentStore;
let ws: Workspace;
let view: EditorView | null;
let handle: EditorHandle | null;
let frames: (() => void)[];
let stop: () => void;
let deps: BridgeDeps;

function openEditor(text: string, mode: "source" | "reading" = "source"): EditorView {
  const state = createEditorState(text, 0, 0, { config: { docPath: "/w/a.md", mode, host: {} }, dark: false });
  const v = new EditorView({ state, parent: document.body });
  handle = {
    view: v,
    getDoc: () => v.state.doc.toString(),
    docPath: () => "/w/a.md",
  } as unknown as EditorHandle;
  return v;
}

beforeEach(async () => {
  double = createIpcDouble();
  setIpcBackend(double);
  double.respond("bridge_response", null);
  disk = installFakeDisk(double, { "/w/a.md": DOC, "/w/b.md": "# B\n" });
  clock = manualScheduler(NOW);
  frames = [];
  setVisualsClock({ scheduler: clock, frame: (fn) => frames.push(fn) });
  docs = new DocumentStore(clock);
  ws = new Workspace({ docs, kv: memoryKv(), scheduler: clock });
  await docs.openFile("/w/a.md");
  view = openEditor(DOC);
  deps = { ws, editor: () => handle, now: () => clock.now() };
  stop = listenBridgeRequests(deps);
  await settle();
});

afterEach(() => {
  stop();
  view?.destroy();
  view = null;
  handle = null;
  setVisualsClock(null);
  resetRegistryForTests();
});

let nextToken = 1;

/** Emits one request as the native side does and returns the answers sent for its token. */
async function ask(kind: string, payload: unknown, extra: Record<string, unknown> = {}): Promise<unknown[]> {
  const token = nextToken++;
  double.emit(BRIDGE_EVENT, { token, kind, payload, deadline: clock.now() + 3000, ...extra });
  await settle();
  return double
    .callsOf("bridge_response")
    .filter((c) => c.args.token === token)
    .map((c) => c.args.data);
}

async function askOne(kind: string, payload: unknown, extra: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
  const answers = await ask(kind, payload, extra);
  expect(answers).toHaveLength(1);
  return answers[0] as Record<string, unknown>;
}

const typeAt = (v: EditorView, pos: number, text: string) =>
  v.dispatch({ changes: { from: pos, insert: text }, userEvent: "input.type" });

describe("section requests for a document that is not the active one", () => {
  it.each([
    ["read of another document", "read_section", { path: "/w/b.md", heading: null, terminal: null }],
    ["write to another document", "write_section", { path: "/w/b.md", heading: "B", operation: "append", content: "x", baseHash: null, terminal: null }],
    ["read without a path", "read_section", { heading: null }],
    ["write without a path", "write_section", { operation: "append", content: "x" }],
    ["read with a path that only differs in case", "read_section", { path: "/w/A.md", heading: null }],
    ["read with a null payload", "read_section", null],
  ])("%s is declined", async (_name, kind, payload) => {
    expect(await askOne(kind, payload)).toEqual({ notActive: true });
    expect(view!.state.doc.toString()).toBe(DOC);
  });
});

describe("reads", () => {
  it("reads the live, unsaved buffer and glows the section's lines", async () => {
    const pos = DOC.indexOf("step one") + "step one".length;
    typeAt(view!, pos, " (edited)");
    expect(disk.files.get("/w/a.md")).toBe(DOC);
    const answer = await askOne("read_section", { path: "/w/a.md", heading: "Setup", terminal: null });
    const content = "## Setup\n\nstep one (edited)\n\n";
    expect(answer).toEqual({ ok: true, data: { content, baseHash: sectionHash(content), range: { fromLine: 5, toLine: 8 } } });
    expect(markedLines(view!).glow).toEqual([5, 6, 7, 8]);
    clock.advance(GLOW_MS);
    expect(markedLines(view!).glow).toEqual([]);
  });

  it("reads the whole document with its outline and glows nothing", async () => {
    const answer = await askOne("read_section", { path: "/w/a.md", heading: null, terminal: null });
    expect(answer).toEqual({
      ok: true,
      data: { outline: sectionIndex(DOC).sections.map((s) => s.anchor), content: DOC, baseHash: sectionHash(DOC) },
    });
    expect(markedLines(view!).glow).toEqual([]);
  });

  it("indexes the live buffer once per editor state and shares that index", async () => {
    const doc = view!.state.doc;
    await askOne("read_section", { path: "/w/a.md", heading: "Setup" });
    // The read left the index of this very state behind: asking for it reads no text.
    const index = sectionIndexOf(doc, () => {
      throw new Error("the state's text was indexed again");
    });
    expect(index.sections.map((s) => s.path)).toEqual(["Title", "Title::Setup", "Title::Usage"]);
    typeAt(view!, 0, "x"); // "x# Title" is no heading any more
    const answer = await askOne("read_section", { path: "/w/a.md", heading: "Setup" });
    expect(answer.ok).toBe(true);
    const next = sectionIndexOf(view!.state.doc, () => {
      throw new Error("the read did not index the new state");
    });
    expect(next.sections.map((s) => s.path)).toEqual(["Setup", "Usage"]);
  });

  it("reads the document state's text when no editor is open", async () => {
    handle = null;
    docs.onEdit(DOC + "tail\n");
    const answer = await askOne("read_section", { path: "/w/a.md", heading: null });
    expect((answer.data as { content: string }).content).toBe(DOC + "tail\n");
  });

  it.each([
    ["a missing heading", "Nope", { code: "NOT_FOUND", params: { heading: "Nope" } }],
  ])("passes engine errors back unchanged: %s", async (_n, heading, error) => {
    expect(await askOne("read_section", { path: "/w/a.md", heading })).toEqual({ ok: false, error });
  });

  it("records where a terminal's agent reads: the heading as asked, else the file name", async () => {
    await askOne("read_section", { path: "/w/a.md", heading: "setup", terminal: 7 });
    expect(terminalActivity.get().get(7)?.place).toBe("setup");
    await askOne("read_section", { path: "/w/a.md", heading: null, terminal: 7 });
    expect(terminalActivity.get().get(7)?.place).toBe("a.md");
  });
});

describe("writes", () => {
  it("applies to the live buffer outside the user's undo history, answers the new hash and flashes", async () => {
    typeAt(view!, DOC.indexOf("intro") + 5, " typed");
    const live = view!.state.doc.toString();
    await askOne("read_section", { path: "/w/a.md", heading: "Usage" });
    const usage = live.slice(live.indexOf("## Usage"));
    const answer = await askOne("write_section", {
      path: "/w/a.md",
      heading: "Usage",
      operation: "replace",
      content: "run it twice",
      baseHash: sectionHash(usage),
      terminal: null,
    });
    const expected = DOC.replace("intro", "intro typed").replace("run it\n", "run it twice\n");
    expect(view!.state.doc.toString()).toBe(expected);
    expect(answer).toEqual({ ok: true, data: { applied: true, baseHash: sectionHash("## Usage\n\nrun it twice\n") } });
    expect(hasAgentTurn(view!)).toBe(true);
    // The write ended the read glow; the flash waits for the next frame.
    expect(markedLines(view!)).toEqual({ glow: [], flash: [] });
    for (const f of frames.splice(0)) f();
    // The change starts right after the heading line.
    expect(markedLines(view!).flash).toEqual([10]);
    clock.advance(FLASH_MS);
    expect(markedLines(view!).flash).toEqual([]);
    // The user's undo takes back the user's typing only; the agent's text stays.
    expect(undo(view!)).toBe(true);
    expect(view!.state.doc.toString()).toBe(expected.replace(" typed", ""));
    expect(undo(view!)).toBe(false);
  });

  it("refuses a stale base hash with CONFLICT and leaves the buffer alone", async () => {
    // The hash of the saved file no longer matches once the user has typed into the section.
    const savedSection = "## Setup\n\nstep one\n\n";
    typeAt(view!, DOC.indexOf("step one"), "first ");
    const before = view!.state.doc.toString();
    const answer = await askOne("write_section", {
      path: "/w/a.md",
      heading: "Setup",
      operation: "replace",
      content: "x",
      baseHash: sectionHash(savedSection),
    });
    const current = "## Setup\n\nfirst step one\n\n";
    expect(answer).toEqual({ ok: false, error: { code: "CONFLICT", params: { content: current, baseHash: sectionHash(current) } } });
    expect(view!.state.doc.toString()).toBe(before);
    expect(hasAgentTurn(view!)).toBe(false);
  });

  it.each([
    ["a missing operation", { heading: "Setup", content: "x" }, { code: "INVALID_ARGS", params: { detail: "unknown operation: " } }],
    ["replace without a base hash", { heading: "Setup", operation: "replace", content: "x" }, { code: "INVALID_ARGS", params: { detail: "replace requires baseHash" } }],
    ["a missing heading", { heading: "Nope", operation: "append", content: "x" }, { code: "NOT_FOUND", params: { heading: "Nope" } }],
    ["empty content", { heading: "Setup", operation: "append", content: "\n\n" }, { code: "INVALID_ARGS", params: { detail: "content is empty" } }],
  ])("passes engine errors back unchanged: %s", async (_n, fields, error) => {
    const answer = await askOne("write_section", { path: "/w/a.md", ...fields });
    expect(answer).toEqual({ ok: false, error });
    expect(view!.state.doc.toString()).toBe(DOC);
  });

  it.each([
    ["past its deadline", -1, false],
    ["at its deadline", 0, false],
    ["too close to its deadline for the answer to arrive in time", CHANGE_MARGIN_MS / 2, false],
    ["with time to spare", 2000, true],
  ])("a write %s", async (_n, left, applied) => {
    const answers = await ask(
      "write_section",
      { path: "/w/a.md", heading: "Usage", operation: "append", content: "more" },
      { deadline: clock.now() + left },
    );
    expect(answers.length).toBe(applied ? 1 : 0);
    expect(view!.state.doc.toString().includes("more")).toBe(applied);
  });

  it("applies even in reading mode, which only stops the user's input", async () => {
    view!.destroy();
    view = openEditor(DOC, "reading");
    expect(view.state.readOnly).toBe(true);
    const answer = await askOne("write_section", { path: "/w/a.md", heading: "Setup", operation: "prepend", content: "zero" });
    expect(answer.ok).toBe(true);
    expect(view.state.doc.toString()).toBe(DOC.replace("step one", "zero\n\nstep one"));
  });

  it("without an editor, gives the new text to the document state, which autosaves it", async () => {
    handle = null;
    const answer = await askOne("write_section", { path: "/w/a.md", heading: "Setup", operation: "append", content: "step two" });
    expect(answer.ok).toBe(true);
    const expected = DOC.replace("step one\n", "step one\n\nstep two\n");
    expect(docs.state.currentContent).toBe(expected);
    expect(docs.state.dirty).toBe(true);
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/a.md")).toBe(expected);
  });
});

describe("context", () => {
  it("with no home and no document: nulls, no tabs, no selection or visible heading", async () => {
    handle = null;
    docs.clear();
    const answer = await askOne("context", null);
    expect(Object.keys(answer)).toEqual(["folder", "tabs", "active", "availableCommands"]);
    expect(answer).toEqual({ folder: null, tabs: [], active: null, availableCommands: [] });
  });

  it("lists the home's tabs with their sessions, the active document, the selection and the visible heading", async () => {
    ws.patch({
      entered: true,
      home: { root: "/w", kind: "default" },
      tabs: [
        { path: "/w/a.md", pinned: false, mode: "live" },
        { path: "/w/b.md", pinned: true, mode: "source", session: { waitId: 3 } },
        { path: "/w/c.md", pinned: false, mode: "reading", session: { waitId: 4, source: "claude" } },
      ],
    });
    const long = "y".repeat(5000);
    view!.dispatch({ changes: { from: DOC.length, insert: long }, selection: EditorSelection.range(DOC.length, DOC.length + 5000) });
    const answer = await askOne("context", null);
    expect(Object.keys(answer)).toEqual(["folder", "tabs", "active", "availableCommands", "selection", "visibleHeading"]);
    expect(answer.folder).toBe("/w");
    expect(answer.tabs).toEqual([
      { path: "/w/a.md", mode: "live" },
      { path: "/w/b.md", mode: "source", session: "cli" },
      { path: "/w/c.md", mode: "reading", session: "claude" },
    ]);
    expect(Object.keys((answer.tabs as object[])[2])).toEqual(["path", "mode", "session"]);
    expect(answer.active).toBe("/w/a.md");
    expect(answer.selection).toBe(long.slice(0, 2000));
    // Scrolled to the top: the first section's anchor.
    expect(answer.visibleHeading).toBe(sectionIndex(DOC).sections[0].anchor);
  });

  it("leaves the visible heading out when the top of the view lies before the first heading", async () => {
    view!.dispatch({ changes: { from: 0, insert: "preface\n\n" } });
    const answer = await askOne("context", null);
    expect("visibleHeading" in answer).toBe(false);
    expect("selection" in answer).toBe(false);
  });
});

describe("execute and unknown kinds", () => {
  const ran: string[] = [];
  beforeEach(() => {
    ran.length = 0;
    const cmd = (id: string, extra: Partial<Command> & Pick<Command, "agent">): Command => ({
      id,
      title: () => id,
      group: "tab",
      run: () => void ran.push(id),
      ...extra,
    });
    registerCommands([
      cmd("t.agent", { agent: AGENT.execute }),
      cmd("t.userOnly", { agent: AGENT.userOnly }),
      cmd("t.hidden", { agent: AGENT.execute, when: () => false }),
      cmd("t.disabled", { agent: AGENT.execute, disabledReason: () => "cmd.disabled.noAgentEdit" }),
    ]);
  });

  it("offers only the commands an agent may run, in registration order", async () => {
    expect((await askOne("context", null)).availableCommands).toEqual(["t.agent", "t.disabled"]);
  });

  it.each([
    ["an agent command", { id: "t.agent" }, true],
    ["a user-only command", { id: "t.userOnly" }, false],
    ["a command whose condition fails", { id: "t.hidden" }, false],
    ["a disabled command", { id: "t.disabled" }, false],
    ["an unknown id", { id: "app.quit" }, false],
    ["no id", {}, false],
  ])("%s", async (_n, payload: { id?: string }, expected) => {
    expect(await askOne("execute", payload)).toEqual({ ran: expected });
    expect(ran).toEqual(expected ? [payload.id] : []);
  });

  it("does not run a command asked for after the deadline", async () => {
    expect(await ask("execute", { id: "t.agent" }, { deadline: clock.now() - 1 })).toEqual([]);
    expect(ran).toEqual([]);
  });

  it.each([
    ["an unknown kind", { token: 900, kind: "bogus", payload: null }],
    ["a request without a token", { kind: "context", payload: null }],
  ])("sends nothing for %s", async (_n, event) => {
    double.emit(BRIDGE_EVENT, event);
    await settle();
    expect(double.callsOf("bridge_response")).toEqual([]);
  });

  it("logs a failed answer and keeps answering", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    double.fail("bridge_response", "gone");
    await ask("context", null);
    expect(log).toHaveBeenCalled();
    double.respond("bridge_response", null);
    expect((await askOne("execute", { id: "t.agent" })).ran).toBe(true);
    log.mockRestore();
  });
});

describe("telling the native side that the page listens", () => {
  /** Listeners to bridge requests at each `bridge_ready` call. */
  function recordReadyCalls(): number[] {
    const seen: number[] = [];
    double.respond("bridge_ready", () => {
      seen.push(double.listenerCount(BRIDGE_EVENT));
      return null;
    });
    return seen;
  }

  it("reports ready once, after its listener is in place, and then answers", async () => {
    stop();
    const seen = recordReadyCalls();
    stop = listenBridgeRequests(deps);
    await settle();
    expect(seen).toEqual([1]);
    expect((await askOne("context", null)).active).toBe("/w/a.md");
    expect(seen).toHaveLength(1);
  });

  it("reports nothing when its listener could not be installed", async () => {
    stop();
    const seen = recordReadyCalls();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const listen = vi.spyOn(double, "listen").mockRejectedValueOnce("no events");
    stop = listenBridgeRequests(deps);
    await settle();
    expect(listen).toHaveBeenCalledWith(BRIDGE_EVENT, expect.any(Function));
    expect(seen).toEqual([]);
    listen.mockRestore();
    log.mockRestore();
  });

  it("reports nothing when taken down before its listener came", async () => {
    stop();
    const seen = recordReadyCalls();
    stop = listenBridgeRequests(deps);
    stop();
    await settle();
    expect(seen).toEqual([]);
    expect(double.listenerCount(BRIDGE_EVENT)).toBe(0);
  });

  it("logs a failed report and answers all the same", async () => {
    stop();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    double.fail("bridge_ready", "Command bridge_ready not found");
    stop = listenBridgeRequests(deps);
    await settle();
    expect(log).toHaveBeenCalled();
    expect((await askOne("execute", { id: "nothing.here" })).ran).toBe(false);
    log.mockRestore();
  });
});

describe("workspace reporter", () => {
  it("reports once at start and once per burst of changes, 100 ms after the first", async () => {
    const stopReporter = installWorkspaceReporter(ws, clock);
    const reports = () => double.callsOf("report_workspace_state").map((c) => c.args);
    clock.advance(REPORT_DELAY_MS);
    await settle();
    expect(reports()).toEqual([{ folder: null, tabs: [], active: "/w/a.md" }]);

    ws.patch({ entered: true, home: { root: "/w", kind: "default" } });
    clock.advance(50);
    ws.patch({ tabs: [{ path: "/w/a.md", pinned: false, mode: "live" }] });
    clock.advance(50);
    await settle();
    expect(reports()).toHaveLength(2);
    expect(reports()[1]).toEqual({ folder: "/w", tabs: ["/w/a.md"], active: "/w/a.md" });

    // An edit of the document is not a change of the workspace; a change of its path is.
    docs.onEdit("changed");
    clock.advance(REPORT_DELAY_MS);
    await settle();
    expect(reports()).toHaveLength(2);
    await docs.openFile("/w/b.md");
    clock.advance(REPORT_DELAY_MS);
    await settle();
    expect(reports()[2]).toEqual({ folder: "/w", tabs: ["/w/a.md"], active: "/w/b.md" });

    // A report pending at teardown is cancelled.
    ws.patch({ tabs: [] });
    stopReporter();
    clock.advance(REPORT_DELAY_MS);
    await settle();
    expect(reports()).toHaveLength(3);
  });
});
