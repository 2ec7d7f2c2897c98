// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { resetRegistryForTests } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { mapStorage } from "../homes/memory";
import { Workspace } from "../workspace/workspaceStore";
import { tabCommands } from "./commands";
import { WatchPresence } from "./watchPresence";
import TabBar from "./TabBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let root: Root | null = null;
let stopPresence: (() => void) | null = null;

beforeEach(() => {
  resetRegistryForTests();
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double);
  for (const n of ["a", "b", "c"]) disk.files.set(`/w/proj/${n}.md`, `# ${n}\n`);
  disk.gitRoots.add("/w/proj");
  notices.clear();
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  stopPresence?.();
  stopPresence = null;
  document.body.innerHTML = "";
  resetRegistryForTests();
});

/** A workspace with tabs a (pinned), b (an edit session) and c (the preview tab), c active. */
async function mounted(): Promise<{ ws: Workspace; host: HTMLElement }> {
  const clock = manualScheduler(1_000);
  const ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  ws.setDefaultRoot("/home/u/Tarnwick");
  registerCatalogue(tabCommands(ws), { insideShell: true });
  await ws.openPath("/w/proj/a.md", { pin: true });
  await ws.openPath("/w/proj/b.md", { session: { waitId: 4 } });
  await ws.openPath("/w/proj/c.md");
  stopPresence = ws.presence.listen();
  await Promise.resolve();
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<TabBar ws={ws} />));
  return { ws, host };
}

const tabEl = (host: HTMLElement, n: string) => host.querySelector<HTMLElement>(`.tw-tab[data-path="/w/proj/${n}.md"]`)!;
const dotted = (host: HTMLElement) =>
  Array.from(host.querySelectorAll(".tw-tab"))
    .filter((t) => t.querySelector(".tw-agent-dot"))
    .map((t) => t.getAttribute("data-path"));

/** Lets the command effects started by a click run to their end. */
async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });
}

describe("watch presence", () => {
  it.each([
    ["a positive count", { path: "/x.md", count: 2 }, 2],
    ["a count of 0 forgets the path", { path: "/x.md", count: 0 }, 0],
    ["a negative count counts as 0", { path: "/x.md", count: -3 }, 0],
    ["a count that is not a number is ignored", { path: "/x.md", count: "4" }, 1],
    ["a payload without a text path is ignored", { path: 5, count: 4 }, 1],
    ["a null payload is ignored", null, 1],
  ])("%s", (_name, payload, expected) => {
    const p = new WatchPresence();
    p.set("/x.md", 1);
    p.apply(payload);
    expect(p.count("/x.md")).toBe(expected);
    expect(Object.keys(p.store.get())).toEqual(expected > 0 ? ["/x.md"] : []);
  });

  it("puts the agent dot on edit sessions and on tabs agents are waiting on, following the events", async () => {
    const { host } = await mounted();
    expect(dotted(host)).toEqual(["/w/proj/b.md"]);
    act(() => double.emit("tw:watch-presence", { path: "/w/proj/c.md", count: 2 }));
    expect(dotted(host)).toEqual(["/w/proj/b.md", "/w/proj/c.md"]);
    // The dot precedes the label.
    expect(tabEl(host, "c").firstElementChild!.classList.contains("tw-agent-dot")).toBe(true);
    act(() => double.emit("tw:watch-presence", { path: "/w/proj/c.md", count: 1 }));
    expect(dotted(host)).toEqual(["/w/proj/b.md", "/w/proj/c.md"]);
    act(() => double.emit("tw:watch-presence", { path: "/w/proj/c.md", count: 0 }));
    act(() => double.emit("tw:watch-presence", { path: "/w/proj/b.md", count: 0 }));
    expect(dotted(host)).toEqual(["/w/proj/b.md"]);
  });

  it("stops following the events once stopped", async () => {
    const { host } = await mounted();
    stopPresence!();
    stopPresence = null;
    act(() => double.emit("tw:watch-presence", { path: "/w/proj/a.md", count: 1 }));
    expect(dotted(host)).toEqual(["/w/proj/b.md"]);
    expect(double.listenerCount("tw:watch-presence")).toBe(0);
  });
});

describe("tab bar gestures", () => {
  it("offers the tab menu for the tab under the pointer and runs its choice on that tab", async () => {
    const { ws, host } = await mounted();
    act(() => {
      tabEl(host, "a").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    });
    const items = () => Array.from(host.querySelectorAll<HTMLButtonElement>(".tw-context-menu [role=menuitem]"));
    expect(items().map((b) => b.textContent)).toEqual(["Unpin", "Close", "Close others"]);
    act(() => items()[2].click());
    await settle();
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/proj/a.md"]);
    expect(ws.docs.state.path).toBe("/w/proj/a.md");
    // The edit session of b was completed on its closing.
    expect(double.callsOf("session_complete").map((c) => c.args)).toEqual([{ waitId: 4, outcome: "done" }]);
    // With one tab left, "Close others" is no longer offered; the preview tab offers "Pin".
    await act(async () => {
      await ws.openPath("/w/proj/c.md");
    });
    act(() => {
      tabEl(host, "c").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    });
    expect(items().map((b) => b.textContent)).toEqual(["Pin", "Close", "Close others"]);
    act(() => items()[0].click());
    await settle();
    expect(ws.state.tabs.find((t) => t.path === "/w/proj/c.md")!.pinned).toBe(true);
  });

  it("pins the preview tab on a double click and closes a tab on a middle click", async () => {
    const { ws, host } = await mounted();
    act(() => {
      tabEl(host, "c").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    await settle();
    expect(tabEl(host, "c").getAttribute("data-pinned")).toBe("true");
    expect(tabEl(host, "c").className).not.toContain("italic");
    act(() => {
      tabEl(host, "a").dispatchEvent(new MouseEvent("auxclick", { bubbles: true, button: 1 }));
    });
    await settle();
    expect(ws.state.tabs.map((t) => t.path)).toEqual(["/w/proj/b.md", "/w/proj/c.md"]);
    // The active document stays where it was.
    expect(ws.docs.state.path).toBe("/w/proj/c.md");
  });
});
