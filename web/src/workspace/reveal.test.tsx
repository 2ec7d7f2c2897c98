// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, useMemo } from "react";
import { createRoot, type Root } from "react-dom/client";
import { EditorView } from "@codemirror/view";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { DocumentStore, useDocumentFields } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { EditorHost, type HostWorkspace, type ParkedEditor } from "../editor/EditorHost";
import { activeEditor } from "../editor/handle";
import { markedLines, setVisualsClock } from "../bridge/visuals";
import { Workspace } from "./workspaceStore";
import { listenPendingOpens, startRouting, type PendingItem } from "./startup";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Each test mounts a real editor; the first one also loads its modules, which on a busy machine
// takes longer than the default limit.
vi.setConfig({ testTimeout: 30_000 });
// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const GUIDE = "/w/p/guide.md";
const OTHER = "/w/p/other.md";
// Lines: 1 "# Intro", 3 "## Setup", 4 "### Install", 6 "## Usage", 7 "### Install",
// 9 "# Notes", 11 "# Notes", 13 "# a::b".
const GUIDE_TEXT = [
  "# Intro",
  "hello",
  "## Setup",
  "### Install",
  "setup steps",
  "## Usage",
  "### Install",
  "usage steps",
  "# Notes",
  "one",
  "# Notes",
  "two",
  "# a::b",
  "colons",
  "",
].join("\n");

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let ws: Workspace;
let root: Root | null = null;
let stopListening: (() => void) | null = null;
let scrolls: { pos: number; y: unknown }[];

/** The editor bound to the workspace's document store, as the window shows it. */
function Host({ ws }: { ws: Workspace }) {
  const doc = useDocumentFields(["path", "docVersion", "openCursor"], ws.docs);
  const host = useMemo<HostWorkspace>(
    () => ({
      currentRoot: () => ws.state.home.root,
      positionFor: (r, p) => ws.positionFor(r, p),
      recordPosition: (r, p, pos) => ws.recordPosition(r, p, pos),
      park: (p, parked) => ws.parked.park(p, parked),
      takeParked: (p) => ws.parked.take(p) as ParkedEditor | undefined,
      takeLeaveMark: (p) => ws.parked.takeMark(p),
    }),
    [ws],
  );
  return (
    <EditorHost
      initialDoc=""
      readDoc={() => ws.docs.state.currentContent}
      docVersion={doc.docVersion}
      docPath={doc.path}
      mode="source"
      initialCursor={doc.openCursor}
      workspace={host}
      onChange={(text) => ws.docs.onEdit(text)}
    />
  );
}

async function mountEditor(): Promise<void> {
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root!.render(<Host ws={ws} />));
}

/** Lets renders, native answers and the workspace's timers run until `cond` holds. */
async function until(check: () => boolean): Promise<void> {
  // A condition that cannot be evaluated yet (no editor mounted so far) does not hold.
  const cond = () => {
    try {
      return check();
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 100 && !cond(); i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    clock.advance(0);
  }
  expect(check()).toBe(true);
}

const answers = () => double.callsOf("reveal_complete").map((c) => c.args);
const view = () => activeEditor()!.view;
/** Scrolls to the start of a line that the editor was asked for since the test began. */
const scrolledToTop = () => scrolls.filter((s) => s.y === "start" && s.pos > 0).map((s) => view().state.doc.lineAt(s.pos).number);

async function deliver(items: PendingItem[]): Promise<void> {
  double.respond("take_pending_open", items);
  await act(async () => double.emit("tw:pending-open"));
}

beforeEach(async () => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double, { [GUIDE]: GUIDE_TEXT, [OTHER]: "# Other\ntext\n" });
  disk.dirs.add("/home/u/Tarnwick");
  double.respond("reveal_complete", null);
  clock = manualScheduler(1_000);
  setVisualsClock({ scheduler: clock, frame: (fn) => fn() });
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  notices.clear();
  scrolls = [];
  const original = EditorView.scrollIntoView;
  vi.spyOn(EditorView, "scrollIntoView").mockImplementation((pos, options) => {
    scrolls.push({ pos: typeof pos === "number" ? pos : pos.from, y: options?.y });
    return original(pos, options);
  });
  stopListening = listenPendingOpens(ws);
});

afterEach(() => {
  stopListening?.();
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setVisualsClock(null);
  vi.restoreAllMocks();
});

describe("a reveal of a heading in a closed document", () => {
  it.each([
    ["a unique heading", "Usage", 6],
    ["a heading path", "Usage::Install", 7],
    ["a path matched without regard to case", "setup::install", 4],
    ["an ambiguous heading, taking the first candidate", "Install", 4],
    ["an ordinal among equal headings", "Notes#2", 11],
    ["a heading whose text holds '::', escaped", "a\\::b", 13],
  ])("finds %s: scrolls its line to the top, flashes it and answers found", async (_n, heading, line) => {
    await mountEditor();
    await deliver([{ path: GUIDE, reveal: { heading, revealId: 7 } }]);
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 7, found: true }]);
    expect(ws.docs.state.path).toBe(GUIDE);
    expect(markedLines(view()).flash).toEqual([line]);
    expect(scrolledToTop()).toEqual([line]);
    // The cursor stays where the document opened it (its end), not on the heading.
    expect(view().state.selection.main.head).toBe(GUIDE_TEXT.length);
    expect(ws.state.tabs.find((t) => t.path === GUIDE)?.pinned).toBe(true);
  });

  it.each([
    ["a heading that is not there", "Setup::Missing"],
    ["an ordinal beyond the equal headings", "Notes#3"],
    ["an empty heading", ""],
  ])("answers not found for %s and leaves the view and the cursor alone", async (_n, heading) => {
    await mountEditor();
    await deliver([{ path: GUIDE, reveal: { heading, revealId: 8 } }]);
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 8, found: false }]);
    // The document is open all the same.
    expect(ws.docs.state.path).toBe(GUIDE);
    expect(markedLines(view()).flash).toEqual([]);
    expect(scrolledToTop()).toEqual([]);
    expect(view().state.selection.main.head).toBe(GUIDE_TEXT.length);
  });
});

describe("a reveal in the document the editor shows", () => {
  it("reveals at once, pins the preview tab and answers found", async () => {
    await mountEditor();
    await act(async () => void (await ws.openPath(GUIDE)));
    await until(() => view().state.doc.length === GUIDE_TEXT.length);
    expect(ws.state.tabs).toEqual([{ path: GUIDE, pinned: false, mode: "live" }]);
    const version = ws.docs.state.docVersion;
    await deliver([{ path: GUIDE, reveal: { heading: "Usage::Install", revealId: 3 } }]);
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 3, found: true }]);
    // Not reopened: the buffer stays as it is.
    expect(ws.docs.state.docVersion).toBe(version);
    expect(ws.state.tabs).toEqual([{ path: GUIDE, pinned: true, mode: "live" }]);
    expect(markedLines(view()).flash).toEqual([7]);
  });

  it("looks the heading up in the live buffer, unsaved edits included", async () => {
    await mountEditor();
    await act(async () => void (await ws.openPath(GUIDE, { pin: true })));
    await until(() => view().state.doc.length === GUIDE_TEXT.length);
    view().dispatch({ changes: { from: 0, insert: "# Fresh\n" }, userEvent: "input.type" });
    await deliver([{ path: GUIDE, reveal: { heading: "Fresh", revealId: 4 } }]);
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 4, found: true }]);
    expect(markedLines(view()).flash).toEqual([1]);
  });
});

describe("every reveal is answered once", () => {
  it("answers not found when another document replaces it before the editor shows it", async () => {
    await mountEditor();
    await deliver([{ path: GUIDE, reveal: { heading: "Usage", revealId: 1 } }, { path: OTHER }]);
    await until(() => answers().length === 1 && view().state.doc.toString().startsWith("# Other"));
    expect(answers()).toEqual([{ revealId: 1, found: false }]);
    expect(markedLines(view()).flash).toEqual([]);
    expect(ws.pendingReveal).toBeNull();
  });

  it("answers not found when its document is closed before the reveal could run", async () => {
    await mountEditor();
    await act(async () => void (await ws.openPath(OTHER, { pin: true })));
    await until(() => view().state.doc.toString().startsWith("# Other"));
    await deliver([{ path: GUIDE, reveal: { heading: "Usage", revealId: 2 } }]);
    // Closed in the same turn as its open finished, so the editor never showed it.
    await vi.waitFor(() => expect(ws.pendingReveal?.opened).toBeDefined());
    await act(async () => ws.closeTab(GUIDE));
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 2, found: false }]);
  });

  it("keeps waiting while the editor shows another document on the way to its own", async () => {
    await mountEditor();
    // The home of the document remembers another one as active, which its entry shows first.
    await act(async () => void (await ws.openPath(GUIDE, { pin: true })));
    await act(async () => void (await ws.openPath(OTHER, { pin: true })));
    disk.files.set("/home/u/Tarnwick/note.md", "# Note\n");
    await act(async () => void (await ws.openPath("/home/u/Tarnwick/note.md", { pin: true })));
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    double.respond("read_file", async (args) => {
      if (args.path === GUIDE) await gate;
      return { path: args.path, content: disk.files.get(String(args.path)) };
    });
    await deliver([{ path: GUIDE, reveal: { heading: "Notes#2", revealId: 4 } }]);
    await until(() => ws.state.home.root === "/w/p" && view().state.doc.toString().startsWith("# Other"));
    clock.advance(0);
    expect(answers()).toEqual([]);
    release();
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 4, found: true }]);
    expect(markedLines(view()).flash).toEqual([11]);
  });

  it("answers a waiting reveal as not found when a newer one takes its place", async () => {
    await mountEditor();
    await deliver([
      { path: GUIDE, reveal: { heading: "Usage", revealId: 1 } },
      { path: OTHER, reveal: { heading: "Other", revealId: 2 } },
    ]);
    await until(() => answers().length === 2);
    expect(answers()).toEqual([
      { revealId: 1, found: false },
      { revealId: 2, found: true },
    ]);
    expect(markedLines(view()).flash).toEqual([1]);
  });

  it("answers not found when its document cannot be opened", async () => {
    await mountEditor();
    await deliver([{ path: "/w/p/gone.md", reveal: { heading: "Usage", revealId: 5 } }]);
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 5, found: false }]);
    expect(ws.pendingReveal).toBeNull();
  });

  it("waits for the editor during start-up and reveals when it is created", async () => {
    double.respond("take_pending_open", [{ path: GUIDE, reveal: { heading: "Notes#2", revealId: 6 } }]);
    double.respond("default_home_dir", "/home/u/Tarnwick");
    double.respond("welcome_startup", null);
    await act(async () => startRouting(ws));
    expect(answers()).toEqual([]);
    await mountEditor();
    await until(() => answers().length === 1);
    expect(answers()).toEqual([{ revealId: 6, found: true }]);
    expect(markedLines(view()).flash).toEqual([11]);
  });

  it("never answers twice, whatever the editor shows afterwards", async () => {
    await mountEditor();
    await deliver([{ path: GUIDE, reveal: { heading: "Usage", revealId: 9 } }]);
    await until(() => answers().length === 1);
    await act(async () => void (await ws.openPath(OTHER, { pin: true })));
    await act(async () => void (await ws.openPath(GUIDE, { pin: true })));
    await until(() => view().state.doc.length === GUIDE_TEXT.length);
    clock.advance(0);
    expect(answers()).toEqual([{ revealId: 9, found: true }]);
  });
});
