import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { registerCommands, resetRegistryForTests } from "../lib/commands";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { panelCommands } from "./panelCommands";
import { startRouting } from "./startup";
import { Workspace } from "./workspaceStore";

let double: IpcDouble;
let ws: Workspace;
let shells: number;
/** Lets start-up routing go on past its first question. */
let release: () => void;

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double, { "/home/u/Tarnwick/Welcome.md": "# Welcome\n" });
  disk.dirs.add("/home/u/Tarnwick");
  const held = new Promise<void>((r) => (release = r));
  double.respond("default_home_dir", () => held.then(() => "/home/u/Tarnwick"));
  double.respond("take_pending_open", []);
  double.respond("welcome_startup", null);
  const clock = manualScheduler(1000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  resetRegistryForTests();
  shells = 0;
  registerCommands([
    { id: "terminal.ensureShell", agent: { via: "none", because: "internal" }, title: () => "", group: "view", run: () => void (shells += 1) },
  ] as never);
});

const toggle = (panel: string) => panelCommands(ws).find((c) => c.id === `panel.toggle.${panel}`)!.run!({});
const rightOpen = () => ws.state.regions.right.open;

describe("panel switches pressed while start-up has not entered a home", () => {
  it.each([
    { presses: 1, open: true, shells: 1 },
    { presses: 2, open: false, shells: 0 },
    { presses: 3, open: true, shells: 1 },
  ])("$presses press(es) of the terminal switch leave it open: $open, shells started after entry: $shells", async (c) => {
    const routing = startRouting(ws);
    for (let i = 0; i < c.presses; i++) toggle("terminal");
    expect(ws.state.entered).toBe(false);
    const before = shells;
    release();
    await routing;
    // Entering the home laid out the panels it remembers (none), then the choice was made again.
    await expect.poll(() => rightOpen().includes("terminal")).toBe(c.open);
    await expect.poll(() => shells - before).toBe(c.shells);
    expect(ws.state.entered).toBe(true);
  });

  it("keeps another panel's choice as well, and leaves presses after entry alone", async () => {
    const routing = startRouting(ws);
    toggle("intercom");
    release();
    await routing;
    await expect.poll(() => rightOpen().includes("intercom")).toBe(true);
    toggle("intercom");
    expect(rightOpen().includes("intercom")).toBe(false);
    await Promise.resolve();
    expect(rightOpen().includes("intercom")).toBe(false);
    expect(shells).toBe(0);
  });
});
