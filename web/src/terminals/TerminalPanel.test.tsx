// @vitest-environment jsdom
// The terminal panel as the user sees it: the tabs and the panel's menu, the rows of sessions that
// were running at the last quit, and the exit bar of an ended session. Commands run for real
// against the IPC double, so each button is checked by what reaches the native side.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { resetRegistryForTests } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { chooseLanguage } from "../lib/i18n";
import { notices } from "../lib/notices";
import { mapStorage, type HomeMemory } from "../homes/memory";
import { homeMemory } from "../homes/memoryFixture";
import { Workspace } from "../workspace/workspaceStore";
import { INITIAL_AVAILABILITY, availability, type AgentProfileInfo } from "../agents/availability";
import { resetAgentStatesForTests } from "../agents/states";
import { sessionsFor } from "./install";
import { terminalCommands } from "./commands";
import type { SessionMeta, TerminalSessions } from "./sessions";
import TerminalPanel from "./TerminalPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let ws: Workspace;
let t: TerminalSessions;
let roots: Root[] = [];
let nextId: number;

const memoryOf = (root: string, terminals?: unknown[]): HomeMemory =>
  homeMemory(root, terminals ? ({ terminals } as Partial<HomeMemory>) : {});

const meta = (id: number, profile: string, extra: Partial<SessionMeta> = {}): SessionMeta => ({
  id,
  home: "/w",
  profile,
  kind: profile === "shell" ? "shell" : "agent",
  name: `s${id}`,
  fullName: `s${id} · ${profile}`,
  alive: true,
  exitCode: null,
  ...extra,
});

const profile = (id: string, extra: Partial<AgentProfileInfo> = {}): AgentProfileInfo => ({
  id,
  name: id === "shell" ? "Shell" : id[0].toUpperCase() + id.slice(1),
  kind: id === "shell" ? "shell" : "agent",
  installed: true,
  resumable: false,
  command: id,
  setup: null,
  ...extra,
});

beforeEach(() => {
  chooseLanguage("en", null);
  vi.stubGlobal("matchMedia", (media: string) => ({ matches: false, media, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }));
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  double = createIpcDouble();
  setIpcBackend(double);
  resetRegistryForTests();
  resetAgentStatesForTests();
  notices.clear();
  availability.set({
    ...INITIAL_AVAILABILITY,
    bridge: true,
    profilesProbed: true,
    profiles: [profile("claude", { resumable: true }), profile("codex"), profile("shell")],
  });
  nextId = 20;
  for (const [cmd, answer] of [
    ["terminal_attach", []],
    ["terminal_resize", null],
    ["terminal_write", null],
    ["terminal_close", null],
    ["terminal_running", []],
    ["patch_settings", null],
  ] as const)
    double.respond(cmd, answer);
  double.respond("terminal_open", (args: Record<string, unknown>) => {
    const id = nextId++;
    const p = String(args.profile);
    const name = typeof args.name === "string" ? args.name : `n${id}`;
    return { ...meta(id, p), home: String(args.home), name, fullName: `${name} · ${p}` };
  });
  ws = new Workspace({ kv: mapStorage() });
  roots = [];
});

afterEach(() => {
  for (const r of roots) act(() => r.unmount());
  document.body.innerHTML = "";
  availability.set(INITIAL_AVAILABILITY);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A home "/w" with these stored rows and listed sessions, its panel's head and body drawn. */
function panel(rows: unknown[], sessions: SessionMeta[]): { head: HTMLElement; body: HTMLElement } {
  ws.memory.write(memoryOf("/w", rows));
  ws.patch({ entered: true, home: { root: "/w", kind: "opened" } });
  t = sessionsFor(ws);
  registerCatalogue(terminalCommands(t), { insideShell: true });
  t.loaded(sessions);
  const draw = (part: "head" | "body") => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    roots.push(root);
    act(() => root.render(<TerminalPanel ws={ws} part={part} />));
    return host;
  };
  return { head: draw("head"), body: draw("body") };
}

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
async function until(cond: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !cond(); i++) await settle();
  expect(cond()).toBe(true);
}
const click = (el: Element | null | undefined) => {
  expect(el).toBeTruthy();
  act(() => (el as HTMLElement).click());
};
const button = (within: Element, label: string) =>
  [...within.querySelectorAll<HTMLElement>("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label) ?? null;
const rowTexts = (body: HTMLElement) => [...body.querySelectorAll(".tw-terminal-row")].map((r) => r.textContent);
const tabNames = (head: HTMLElement) => [...head.querySelectorAll("[role=tab]")].map((tab) => tab.textContent);
const opened = () => double.callsOf("terminal_open").map((c) => c.args);
const storedRows = () => (ws.memory.peek("/w") as { terminals?: unknown } | null)?.terminals;

describe("rows of the last run", () => {
  const rows = [
    { profile: "claude", name: "otter", label: "otter · Claude" },
    { profile: "codex" },
    { profile: "shell", name: "s1" },
  ];

  it("lists the home's rows that no live session matches, with reopen, start new for a resumable profile, and dismiss", () => {
    const { body } = panel(rows, [meta(1, "shell")]);
    // The live shell "s1" hides its row; an unnamed row shows the profile's name.
    expect(rowTexts(body)).toEqual(["Last time there was otter hereReopenStart new", "Last time there was Codex hereReopen"]);
    const [otter, codex] = body.querySelectorAll(".tw-terminal-row");
    expect(button(otter, "Not now")).not.toBeNull();
    expect(button(codex, "Start new")).toBeNull();
  });

  it("an ended session no longer hides its row", () => {
    const { body } = panel(rows, [meta(1, "shell", { alive: false, exitCode: 0 })]);
    expect(rowTexts(body)).toHaveLength(3);
  });

  it.each([
    ["Reopen", { home: "/w", profile: "claude", resume: true, setup: null, name: "otter" }],
    ["Start new", { home: "/w", profile: "claude", resume: false, setup: null, name: "otter" }],
  ])("%s starts the row's profile under its name; the new session hides the row and adds none", async (label, args) => {
    const { head, body } = panel(rows, []);
    click(button(body.querySelector(".tw-terminal-row")!, label));
    await until(() => tabNames(head).includes("otter"));
    expect(opened()).toEqual([args]);
    expect(rowTexts(body).map((r) => r!.includes("otter"))).toEqual([false, false]);
    // Launched from a row: the stored rows stay as they were.
    expect(storedRows()).toEqual(rows);
  });

  it("dismissing a row removes it from the home's memory and from the panel", async () => {
    const { body } = panel(rows, []);
    click(button(body.querySelectorAll(".tw-terminal-row")[1], "Not now"));
    await until(() => rowTexts(body).length === 2);
    expect(storedRows()).toEqual([rows[0], rows[2]]);
    expect(rowTexts(body).some((r) => r!.includes("Codex"))).toBe(false);
  });
});

describe("the exit bar", () => {
  it.each([
    ["an exit code", 3, "Ended · exit code 3"],
    ["no exit code", null, "Ended · exit code ?"],
  ])("an ended session with %s shows it, its terminal still shown", (_name, code, text) => {
    const { body } = panel([], [meta(1, "claude", { alive: false, exitCode: code })]);
    expect(body.querySelector(".tw-terminal-exit span")?.textContent).toBe(text);
    expect(body.querySelector("[data-tw-terminal-session='1']")).not.toBeNull();
  });

  it("is absent while the session runs, and appears when it ends", async () => {
    const { body } = panel([], [meta(1, "shell")]);
    expect(body.querySelector(".tw-terminal-exit")).toBeNull();
    act(() => t.exited(1, 130));
    expect(body.querySelector(".tw-terminal-exit span")?.textContent).toBe("Ended · exit code 130");
  });

  it.each([
    ["claude", "Reopen", true],
    ["claude", "Start new", false],
    ["codex", "Reopen", true],
  ])("%s: %s replaces the ended session in its tab, under its name", async (p, label, resume) => {
    const { head, body } = panel([], [meta(1, "shell"), meta(2, p, { name: "otter", alive: false, exitCode: 1 }), meta(3, "shell")]);
    act(() => t.select(2, false));
    click(button(body.querySelector(".tw-terminal-exit")!, label));
    await until(() => opened().length === 1 && t.byId(2) === undefined);
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 2, reason: "userClose" }]);
    expect(opened()).toEqual([{ home: "/w", profile: p, resume, setup: null, name: "otter" }]);
    expect(t.state.sessions.map((s) => s.id)).toEqual([1, 20, 3]);
    await until(() => tabNames(head)[1] === "otter" && body.querySelector(".tw-terminal-exit") === null);
  });

  it("offers no fresh start for a profile that cannot resume", () => {
    const { body } = panel([], [meta(1, "codex", { alive: false, exitCode: 0 })]);
    const bar = body.querySelector(".tw-terminal-exit")!;
    expect(button(bar, "Reopen")).not.toBeNull();
    expect(button(bar, "Start new")).toBeNull();
  });
});

describe("tabs and the panel's menu", () => {
  const menuItems = () => [...document.querySelectorAll<HTMLElement>(".tw-context-menu [role=menuitem]")];

  it("lists every tab of the home as a menu entry with its name; choosing one selects and focuses it", async () => {
    const { head, body } = panel([], [meta(1, "shell"), meta(2, "claude", { name: "otter" }), { ...meta(3, "shell"), home: "/v" }]);
    expect(tabNames(head)).toEqual(["s1", "otter"]);
    click(button(head, "More"));
    expect(menuItems().map((i) => i.textContent)).toEqual(["s1", "otter"]);
    // The agent's entry carries its session icon; the shell has none.
    expect(menuItems()[1].querySelector(".tw-menu-icon svg, .tw-menu-icon img, .tw-menu-icon span")).not.toBeNull();
    click(menuItems()[1]);
    expect(document.querySelector(".tw-context-menu")).toBeNull();
    expect(t.state.selected["/w"]).toBe(2);
    expect(t.state.focusRequest).toMatchObject({ id: 2, reveal: false });
    await until(() => head.querySelector("[role=tab][aria-selected=true]")?.textContent === "otter");
    expect(body.querySelector("[data-tw-terminal-session='2']")).not.toBeNull();
  });

  it("has no menu without a session, and its add button starts a shell", async () => {
    const { head } = panel([], []);
    expect(button(head, "More")).toBeNull();
    click(button(head, "New terminal"));
    await until(() => opened().length === 1);
    expect(opened()[0]).toMatchObject({ profile: "shell", resume: false });
  });

  it("a tab's close button closes its session", async () => {
    const { head } = panel([], [meta(1, "shell"), meta(2, "shell")]);
    click(head.querySelectorAll("[role=tab]")[1].querySelector("button"));
    await until(() => tabNames(head).length === 1);
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 2, reason: "userClose" }]);
  });
});
