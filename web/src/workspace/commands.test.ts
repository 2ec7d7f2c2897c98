// @vitest-environment jsdom
// What an agent is offered with no document open: no mode switches (the empty editor has no mode)
// and never a save.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble } from "../lib/ipcDouble";
import { manualScheduler } from "../lib/testScheduler";
import { agentCommandIds, resetRegistryForTests, runAgentCommand } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "./workspaceStore";
import { workspaceCommands } from "./commands";
import { setActiveEditor, type EditorHandle } from "../editor/handle";

let ws: Workspace;

beforeEach(() => {
  resetRegistryForTests();
  const double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double, { "/w/proj/a.md": "# a\n" });
  disk.gitRoots.add("/w/proj");
  const clock = manualScheduler(1_000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(workspaceCommands(ws), { insideShell: true });
});

afterEach(() => {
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
