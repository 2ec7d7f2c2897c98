// @vitest-environment jsdom
// The availability probes are asked again when the agent sidebar opens and when the settings panel
// closes, as the window installs them: the user may have installed or connected an agent meanwhile.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { installSidebar } from "../sidebar/install";
import { installTerminals } from "../terminals/install";
import { closeSettings, openSettings, settingsOpen } from "../settings/store";
import { INITIAL_AVAILABILITY, availability } from "./availability";
import { resetAgentStatesForTests } from "./states";

let double: IpcDouble;
let ws: Workspace;
let stop: (() => void) | null;

const agent = (id: string, installed = true) => ({ id, name: id, kind: "agent", installed, resumable: true, command: id, setup: null });
const asked = () => [double.callsOf("bundled_cli_status").length, double.callsOf("agent_profiles").length];

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  availability.set(INITIAL_AVAILABILITY);
  resetAgentStatesForTests();
  settingsOpen.set(false);
  double.respond("bundled_cli_status", { installed: true });
  double.respond("agent_profiles", [agent("claude", false)]);
  double.respond("terminal_list", []);
  double.respond("agent_states", []);
  double.respond("session_attention", {});
  ws = new Workspace({ kv: mapStorage() });
  stop = null;
});

afterEach(() => {
  stop?.();
  settingsOpen.set(false);
  availability.set(INITIAL_AVAILABILITY);
});

describe("asking the availability probes again", () => {
  it("asks each time the agent sidebar opens, and stores the new answers", async () => {
    stop = installSidebar(ws);
    expect(asked()).toEqual([0, 0]);
    double.respond("agent_profiles", [agent("claude"), agent("codex", false)]);
    ws.setPanelOpen("intercom", true);
    expect(asked()).toEqual([1, 1]);
    await vi.waitFor(() => expect(availability.get().profiles.map((p) => [p.id, p.installed])).toEqual([
      ["claude", true],
      ["codex", false],
    ]));
    // Closing asks nothing; other panels opening ask nothing; opening again asks again.
    ws.setPanelOpen("intercom", false);
    ws.setPanelOpen("viewer", true);
    expect(asked()).toEqual([1, 1]);
    ws.setPanelOpen("intercom", true);
    expect(asked()).toEqual([2, 2]);
    stop();
    stop = null;
    ws.setPanelOpen("intercom", false);
    ws.setPanelOpen("intercom", true);
    expect(asked()).toEqual([2, 2]);
  });

  it("asks each time the settings panel closes, and stores the new answers", async () => {
    stop = installTerminals(ws);
    // Start-up asks once.
    expect(asked()).toEqual([1, 1]);
    await vi.waitFor(() => expect(availability.get().profilesProbed).toBe(true));
    openSettings();
    expect(asked()).toEqual([1, 1]);
    double.respond("bundled_cli_status", { installed: false });
    double.respond("agent_profiles", [agent("claude")]);
    closeSettings();
    expect(asked()).toEqual([2, 2]);
    await vi.waitFor(() => {
      expect(availability.get().cliInstalled).toBe(false);
      expect(availability.get().profiles.map((p) => p.installed)).toEqual([true]);
    });
    closeSettings();
    expect(asked()).toEqual([2, 2]);
    openSettings();
    closeSettings();
    expect(asked()).toEqual([3, 3]);
    stop();
    stop = null;
    openSettings();
    closeSettings();
    expect(asked()).toEqual([3, 3]);
  });
});
