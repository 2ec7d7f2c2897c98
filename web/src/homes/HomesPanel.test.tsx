// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { resetRegistryForTests, setClipboardWriter } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { chooseLanguage } from "../lib/i18n";
import { notices } from "../lib/notices";
import { manualScheduler } from "../lib/testScheduler";
import { DocumentStore } from "../documents/documentStore";
import { installFakeDisk } from "../documents/fakeDisk";
import { fileCommands } from "../commands/fileCommands";
import { workspaceCommands } from "../workspace/commands";
import { Workspace } from "../workspace/workspaceStore";
import { mapStorage } from "./memory";
import HomesPanel from "./HomesPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let ws: Workspace;
let root: Root | null = null;
let clipboard: string[];

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

beforeEach(async () => {
  resetRegistryForTests();
  chooseLanguage("en", null);
  double = createIpcDouble();
  setIpcBackend(double);
  const disk = installFakeDisk(double, { "/w/one/a.md": "a", "/w/two/b.md": "b" });
  disk.gitRoots.add("/w/one");
  disk.gitRoots.add("/w/two");
  double.respond("reveal_in_file_manager", null);
  const clock = manualScheduler(1000);
  ws = new Workspace({ docs: new DocumentStore(clock), kv: mapStorage(), scheduler: clock });
  registerCatalogue([...workspaceCommands(ws), ...fileCommands(ws)], { insideShell: true });
  clipboard = [];
  setClipboardWriter(async (text) => {
    clipboard.push(text);
  });
  notices.clear();
  await ws.openPath("/w/one/a.md", { pin: true });
  clock.advance(10);
  await ws.openPath("/w/two/b.md", { pin: true });
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  notices.clear();
});

function render(): HTMLElement {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(<HomesPanel ws={ws} />));
  return host;
}

function openRowMenu(host: HTMLElement, path: string): HTMLElement[] {
  const row = host.querySelector(`[data-home="${path}"]`)!;
  act(() => {
    row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
  });
  return [...document.querySelectorAll<HTMLElement>('[role="menu"] > *')];
}

const click = (el: Element) => act(() => (el as HTMLElement).click());
const item = (label: string) =>
  [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((b) => b.textContent === label)!;

describe("Homes panel row menu", () => {
  it("offers the folder's reveal and copy, then removal", () => {
    const host = render();
    const rows = openRowMenu(host, "/w/one");
    expect(rows.map((r) => (r.getAttribute("role") === "separator" ? "---" : r.textContent))).toEqual([
      "Show in File Manager",
      "Copy file path",
      "---",
      "Remove from list",
    ]);
  });

  it.each([
    ["reveals the home's folder", "Show in File Manager"],
    ["copies the home's folder path", "Copy file path"],
  ])("%s, not the open document", async (_name, label) => {
    // The open document lies in the other home: the row's path wins.
    expect(ws.docs.state.path).toBe("/w/two/b.md");
    const host = render();
    openRowMenu(host, "/w/one");
    click(item(label));
    await settle();
    const revealed = double.callsOf("reveal_in_file_manager").map((c) => c.args.path);
    expect([...revealed, ...clipboard]).toEqual(["/w/one"]);
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });

  it("removes a home that is not current from the list", async () => {
    const host = render();
    openRowMenu(host, "/w/one");
    click(item("Remove from list"));
    await settle();
    expect(host.querySelector('[data-home="/w/one"]')).toBeNull();
    expect(host.querySelector('[data-home="/w/two"]')).not.toBeNull();
  });

  it("runs the folder picker from the button under the rows", async () => {
    double.respond("dialog_open", null);
    const host = render();
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent === "Open Other Folder…")!;
    click(button);
    await settle();
    expect(double.callsOf("dialog_open").map((c) => c.args)).toEqual([{ directory: true }]);
  });
});
