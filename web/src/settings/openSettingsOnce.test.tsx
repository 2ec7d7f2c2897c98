// @vitest-environment jsdom
// The tray's "open settings" runs the settings command once, with the window's hosts mounted and
// the tray listeners installed, as the window has them.
import { afterEach, beforeEach, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { AGENT, registerCommands, resetRegistryForTests, type InvocationSource } from "../lib/commands";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { listenTrayActions } from "../workspace/trayActions";
import { SettingsHost } from "./SettingsHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let root: Root | null = null;

beforeEach(() => {
  resetRegistryForTests();
  double = createIpcDouble();
  setIpcBackend(double);
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  resetRegistryForTests();
});

it("runs app.openSettings once per tray request", async () => {
  const runs: (InvocationSource | undefined)[] = [];
  registerCommands([
    { id: "app.openSettings", agent: AGENT.chrome, title: () => "Settings", group: "app", run: (_c, source) => void runs.push(source) },
  ]);
  const clock = manualScheduler(1000);
  const ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<SettingsHost ws={ws} />));
  const stop = listenTrayActions();
  // Every listener is in place once the listen calls have answered.
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));

  double.emit("tw:open-settings");
  for (let i = 0; i < 50 && runs.length === 0; i++) await act(() => new Promise<void>((r) => setTimeout(r, 0)));
  // A second listener would have run by now as well: both answer the same event in the same turn.
  await act(() => new Promise<void>((r) => setTimeout(r, 0)));
  expect(runs).toEqual(["tray"]);
  stop();
});
