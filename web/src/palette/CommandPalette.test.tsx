// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { AGENT, registerCommands, resetRegistryForTests, type Command } from "../lib/commands";
import { chooseLanguage } from "../lib/i18n";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { Workspace } from "../workspace/workspaceStore";
import { mapStorage } from "../homes/memory";
import { closePalette, openPalette, openWorkspaces, paletteState } from "./store";
import CommandPalette from "./CommandPalette";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The list component measures its rows and scrolls the highlighted one into view.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= function () {};

let double: IpcDouble;
let ws: Workspace;
let root: Root | null = null;
let ran: [string, unknown][];

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

beforeEach(async () => {
  resetRegistryForTests();
  chooseLanguage("en", null);
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double, {
    "/w/one/a.md": "a",
    "/w/three/c.md": "c",
    "/w/two/b.md": "b",
    "/w/two/todo.md": "",
    "/w/two/notes/todo.md": "",
    "/w/two/photos/old.md": "",
    "/w/two/words.md": "",
  });
  for (const g of ["/w/one", "/w/two", "/w/three"]) disk.gitRoots.add(g);
  double.respond("user_home_folder", "/home/u");
  const clock = manualScheduler(1000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  for (const p of ["/w/one/a.md", "/w/three/c.md", "/w/two/b.md"]) {
    await ws.openPath(p, { pin: true });
    clock.advance(10);
  }
  ran = [];
  const record = (id: string): Command => ({ id, title: () => id, group: "view", agent: AGENT.chrome, run: (ctx) => void ran.push([id, ctx]) });
  registerCommands(["workspace.enter", "workspace.remove", "workspace.openFolderPicker", "file.openPath"].map(record));
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  closePalette();
  document.body.innerHTML = "";
});

async function render(): Promise<HTMLElement> {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(<CommandPalette ws={ws} />));
  await settle();
  return host;
}

const rowValues = (host: HTMLElement) => [...host.querySelectorAll(".tw-palette-row")].map((r) => r.getAttribute("data-value"));
const highlighted = (host: HTMLElement) => host.querySelector(".tw-palette-row[data-selected=true]")?.getAttribute("data-value");
const row = (host: HTMLElement, value: string) => host.querySelector<HTMLElement>(`.tw-palette-row[data-value="${value}"]`)!;
const input = (host: HTMLElement) => host.querySelector<HTMLInputElement>(".tw-palette-input")!;

function press(host: HTMLElement, key: string) {
  act(() => {
    input(host).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
}

function type(host: HTMLElement, text: string) {
  const field = input(host);
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("palette rows", () => {
  // Workspace mode: the current home (/w/two) is shown but cannot be chosen.
  const homes = ["/w/three", "/w/two", "/w/one", "__open-other-folder__"];

  it.each([
    ["down, over the current home", ["ArrowDown"], "/w/one"],
    ["down past the end, round to the first", ["ArrowDown", "ArrowDown", "ArrowDown"], "/w/three"],
    ["up from the first, round to the last", ["ArrowUp"], "__open-other-folder__"],
    ["end", ["End"], "__open-other-folder__"],
    ["home after end", ["End", "Home"], "/w/three"],
    ["up after end, over the current home", ["End", "ArrowUp", "ArrowUp"], "/w/three"],
  ])("walk with the keys: %s", async (_name, keys, expected) => {
    openWorkspaces();
    const host = await render();
    expect(rowValues(host)).toEqual(homes);
    expect(highlighted(host)).toBe("/w/three");
    for (const k of keys) press(host, k);
    expect(highlighted(host)).toBe(expected);
    // The input names the highlighted row for assistive technology.
    expect(input(host).getAttribute("aria-activedescendant")).toBe(row(host, expected).id);
  });

  it("chooses the highlighted row with return, closing first", async () => {
    openWorkspaces();
    const host = await render();
    press(host, "ArrowDown");
    press(host, "Enter");
    expect(ran).toEqual([["workspace.enter", { path: "/w/one" }]]);
    expect(paletteState.get().open).toBe(false);
  });

  it("chooses a row by a click, and never the current home", async () => {
    openWorkspaces();
    const host = await render();
    act(() => row(host, "/w/two").click());
    expect(ran).toEqual([]);
    expect(paletteState.get().open).toBe(true);
    act(() => row(host, "__open-other-folder__").click());
    expect(ran).toEqual([["workspace.openFolderPicker", {}]]);
    expect(paletteState.get().open).toBe(false);
  });

  it("highlights the row under the pointer, but not a disabled one", async () => {
    openWorkspaces();
    const host = await render();
    const move = (value: string) =>
      act(() => {
        row(host, value).querySelector("span")!.dispatchEvent(new MouseEvent("pointermove", { bubbles: true }));
      });
    move("/w/one");
    expect(highlighted(host)).toBe("/w/one");
    expect(input(host).getAttribute("aria-activedescendant")).toBe(row(host, "/w/one").id);
    move("/w/two");
    expect(highlighted(host)).toBe("/w/one");
    press(host, "Enter");
    expect(ran).toEqual([["workspace.enter", { path: "/w/one" }]]);
  });

  it("removes a home with its button and stays open", async () => {
    openWorkspaces();
    const host = await render();
    act(() => row(host, "/w/one").querySelector<HTMLElement>(".tw-palette-remove")!.click());
    expect(ran).toEqual([["workspace.remove", { path: "/w/one" }]]);
    expect(paletteState.get().open).toBe(true);
    expect(row(host, "/w/two").querySelector(".tw-palette-remove")).toBeNull();
  });

  it("drops a removed home from its rows while it stays open", async () => {
    registerCommands([{ id: "workspace.remove", title: () => "remove", group: "view", agent: AGENT.chrome, run: (ctx) => void ws.removeHome(String(ctx.path)) }]);
    openWorkspaces();
    const host = await render();
    expect(rowValues(host)).toContain("/w/one");
    act(() => row(host, "/w/one").querySelector<HTMLElement>(".tw-palette-remove")!.click());
    await settle();
    expect(rowValues(host)).not.toContain("/w/one");
    expect(rowValues(host)).toContain("/w/three");
  });

  it("moves the highlight back to the first row when the query changes, and opens the chosen file", async () => {
    openPalette("");
    const host = await render();
    type(host, "todo");
    await settle();
    expect(rowValues(host)).toEqual(["todo.md", "notes/todo.md"]);
    press(host, "ArrowDown");
    expect(highlighted(host)).toBe("notes/todo.md");
    type(host, "tod");
    await settle();
    expect(rowValues(host)).toEqual(["todo.md", "notes/todo.md", "photos/old.md"]);
    expect(highlighted(host)).toBe("todo.md");
    type(host, "rd");
    await settle();
    expect(rowValues(host)).toEqual(["words.md"]);
    press(host, "Enter");
    expect(ran).toEqual([["file.openPath", { path: "/w/two/words.md" }]]);
  });
});
