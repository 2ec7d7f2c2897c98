import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import {
  commandState,
  getCommand,
  resetRegistryForTests,
  runCommand,
  runCommandAndWait,
  setClipboardWriter,
} from "../lib/commands";
import { registerCatalogue } from "./catalogue";
import { chooseLanguage } from "../lib/i18n";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { fileCommands } from "./fileCommands";

let double: IpcDouble;
let disk: FakeDisk;
let ws: Workspace;
let clipboard: string[];

beforeEach(() => {
  resetRegistryForTests();
  chooseLanguage("en", null);
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double, { "/w/proj/a.md": "# a\n" });
  disk.gitRoots.add("/w/proj");
  double.respond("reveal_in_file_manager", null);
  const clock = manualScheduler(1000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(fileCommands(ws), { insideShell: true });
  clipboard = [];
  setClipboardWriter(async (text) => {
    clipboard.push(text);
  });
  notices.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
  notices.clear();
});

const openDocument = () => ws.openPath("/w/proj/a.md");
const messages = () => notices.notices.map((n) => `${n.kind}: ${n.msg}`);
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("file commands on the file of the context", () => {
  it.each<[string, Record<string, unknown>, boolean, string]>([
    ["a context path", { path: "/w/proj", isDir: true }, false, "enabled"],
    ["no path and no open document", {}, false, "disabled"],
    ["an empty path and no open document", { path: "" }, false, "disabled"],
    ["no path but an open document", {}, true, "enabled"],
  ])("with %s", async (_name, ctx, docOpen, expected) => {
    if (docOpen) await openDocument();
    for (const id of ["file.revealInFinder", "file.copyPath"]) {
      const st = commandState(getCommand(id)!, ctx);
      expect(st.state).toBe(expected);
      if (st.state === "disabled") expect(st.reason).toBe("Requires an open file");
    }
  });

  it("reveals the context's path, else the open document", async () => {
    expect(await runCommandAndWait("file.revealInFinder", { path: "/w/proj", isDir: true })).toBe(true);
    await openDocument();
    expect(await runCommandAndWait("file.revealInFinder", {})).toBe(true);
    expect(double.callsOf("reveal_in_file_manager").map((c) => c.args)).toEqual([
      { path: "/w/proj" },
      { path: "/w/proj/a.md" },
    ]);
    expect(messages()).toEqual([]);
  });

  it("does not reveal or copy anything without a file", async () => {
    expect(runCommand("file.revealInFinder", {})).toBe(false);
    expect(runCommand("file.copyPath", {})).toBe(false);
    await settle();
    expect(double.callsOf("reveal_in_file_manager")).toEqual([]);
    expect(clipboard).toEqual([]);
  });

  it("shows a failed reveal as an error notice with the native error's text", async () => {
    double.fail("reveal_in_file_manager", { code: "REVEAL_FAILED", params: { path: "/w/gone", detail: "No such file or directory" } });
    expect(await runCommandAndWait("file.revealInFinder", { path: "/w/gone" })).toBe(true);
    expect(messages()).toEqual(["error: Couldn’t show /w/gone in the file manager: No such file or directory"]);
  });

  it("copies the context's path, else the open document's, and says so", async () => {
    await runCommandAndWait("file.copyPath", { path: "/w/proj", isDir: true });
    await openDocument();
    await runCommandAndWait("file.copyPath", {});
    expect(clipboard).toEqual(["/w/proj", "/w/proj/a.md"]);
    expect(messages()).toEqual(["success: Copied to clipboard"]);
  });

  it("reports a clipboard that refuses the text", async () => {
    setClipboardWriter(() => Promise.reject(new Error("denied")));
    await runCommandAndWait("file.copyPath", { path: "/w/proj" });
    expect(messages()).toEqual(["error: Unexpected error: denied"]);
  });
});

describe("folder picker", () => {
  it("opens the chosen folder as an opened home with the left region docked", async () => {
    double.respond("dialog_open", "/w/proj/");
    expect(await runCommandAndWait("workspace.openFolderPicker")).toBe(true);
    expect(double.callsOf("dialog_open").map((c) => c.args)).toEqual([{ directory: true }]);
    expect(ws.state.home).toEqual({ root: "/w/proj", kind: "opened" });
    expect(ws.state.regions.left.docked).toBe(true);
  });

  it.each([
    ["cancelled", null],
    ["answered with an empty path", ""],
  ])("does nothing when the picker is %s", async (_name, answer) => {
    double.respond("dialog_open", answer);
    expect(await runCommandAndWait("workspace.openFolderPicker")).toBe(true);
    expect(double.callsOf("git_root_of")).toEqual([]);
    expect(ws.state.entered).toBe(false);
    expect(messages()).toEqual([]);
  });

  it("shows a picker that fails as an error notice", async () => {
    double.fail("dialog_open", "dialog_open not allowed");
    expect(await runCommandAndWait("workspace.openFolderPicker")).toBe(true);
    expect(ws.state.entered).toBe(false);
    expect(messages()).toEqual(["error: Unexpected error: dialog_open not allowed"]);
  });
});

describe("the reveal command's label names the platform's file manager", () => {
  it.each([
    ["macos", "en", "Reveal in Finder"],
    ["linux", "en", "Show in File Manager"],
    ["linux", "ja", "ファイルマネージャで表示"],
  ] as const)("on %s in %s", (plat, lang, label) => {
    setIpcBackend(createIpcDouble({ insideShell: false, platform: plat }));
    chooseLanguage(lang, null);
    expect(getCommand("file.revealInFinder")!.title()).toBe(label);
  });
});
