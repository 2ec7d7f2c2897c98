// @vitest-environment jsdom
// What an agent is offered with no document open: no mode switches (the empty editor has no mode)
// and never a save. Removing a home ends its terminal sessions first.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler } from "../lib/testScheduler";
import { agentCommandIds, resetRegistryForTests, runAgentCommand, runCommandAndWait } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { homeMemory } from "../homes/memoryFixture";
import { Workspace } from "./workspaceStore";
import { workspaceCommands } from "./commands";
import { setActiveEditor, type EditorHandle } from "../editor/handle";
import { sessionsFor } from "../terminals/install";
import { dangerRequest } from "../terminals/confirm";

let ws: Workspace;
let double: IpcDouble;

beforeEach(() => {
  resetRegistryForTests();
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double, { "/w/proj/a.md": "# a\n" });
  disk.gitRoots.add("/w/proj");
  const clock = manualScheduler(1_000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(workspaceCommands(ws), { insideShell: true });
});

afterEach(() => {
  dangerRequest.get()?.answer(false);
  setActiveEditor(null);
  resetRegistryForTests();
});

const modes = () => agentCommandIds().filter((id) => id.startsWith("mode."));

describe("agent context", () => {
  it("offers no mode switch and no save with no document, and cannot make the empty editor read-only", () => {
    // The editor exists (empty) while no document is open.
    setActiveEditor({} as EditorHandle);
    expect(modes()).toEqual([]);
    expect(agentCommandIds()).not.toContain("file.save");
    expect(runAgentCommand("mode.reading")).toBe(false);
    expect(ws.activeMode()).not.toBe("reading");
  });

  it("offers the three modes once a document is open, still never a save", async () => {
    expect(await ws.openPath("/w/proj/a.md", { pin: true })).toBe(true);
    expect(modes()).toEqual(["mode.live", "mode.source", "mode.reading"]);
    expect(agentCommandIds()).not.toContain("file.save");
  });
});

describe("removing a home", () => {
  const session = (id: number, home: string) => ({
    id,
    home,
    profile: "claude",
    kind: "agent",
    name: `s${id}`,
    fullName: `s${id} · claude`,
    alive: true,
    exitCode: null,
  });

  /** Answers every dangerous confirmation with `yes` as it is shown; returns how many were shown. */
  const answerConfirms = (yes: boolean) => {
    let shown = 0;
    const stop = dangerRequest.subscribe(() => {
      const r = dangerRequest.get();
      if (!r) return;
      shown++;
      r.answer(yes);
    });
    return { shown: () => shown, stop };
  };

  beforeEach(() => {
    ws.memory.write(homeMemory("/v"));
    sessionsFor(ws).loaded([session(1, "/v"), session(2, "/x")]);
    double.respond("terminal_running", []);
  });

  it("ends the home's sessions first, then forgets the home", async () => {
    const homeKnownAtClose: boolean[] = [];
    double.respond("terminal_close", () => {
      homeKnownAtClose.push(ws.memory.read("/v") !== null);
      return null;
    });
    await runCommandAndWait("workspace.remove", { path: "/v" });
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 1, reason: "removeHome" }]);
    expect(homeKnownAtClose).toEqual([true]);
    expect(sessionsFor(ws).state.sessions.map((s) => s.id)).toEqual([2]);
    expect(ws.memory.read("/v")).toBeNull();
  });

  it("keeps the home and its sessions when ending them is declined", async () => {
    double.respond("terminal_running", [1]);
    const confirms = answerConfirms(false);
    await runCommandAndWait("workspace.remove", { path: "/v" });
    confirms.stop();
    expect(confirms.shown()).toBe(1);
    expect(double.callsOf("terminal_close")).toEqual([]);
    expect(sessionsFor(ws).state.sessions.map((s) => s.id)).toEqual([1, 2]);
    expect(ws.memory.read("/v")).toMatchObject({ root: "/v" });
  });
});
