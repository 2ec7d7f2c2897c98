// @vitest-environment jsdom
// The agent sidebar as the user sees it: the head's session picker and its menu, the launcher with
// its setup unfold and copy button, and the composer's Enter (an input method's Enter sends nothing).
// Commands run for real against the IPC double.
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
import { INITIAL_AVAILABILITY, availability, setProfiles, type AgentProfileInfo, type SetupInfo } from "../agents/availability";
import { applyStateEvent, resetAgentStatesForTests } from "../agents/states";
import { sessionsFor } from "../terminals/install";
import { terminalCommands } from "../terminals/commands";
import type { SessionMeta, TerminalSessions } from "../terminals/sessions";
import { sidebarFor } from "./install";
import AgentSidebar from "./AgentSidebar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let double: IpcDouble;
let ws: Workspace;
let t: TerminalSessions;
let roots: Root[] = [];
let seq = 1;
let settingsOpened = 0;
let inserted: unknown[] = [];

const memoryOf = (root: string): HomeMemory => homeMemory(root);

const meta = (id: number, profile: string, name: string): SessionMeta => ({
  id,
  home: "/w",
  profile,
  kind: profile === "shell" ? "shell" : "agent",
  name,
  fullName: `${name} · ${profile}`,
  alive: true,
  exitCode: null,
});

const NAMES: Record<string, string> = { claude: "Claude Code", codex: "Codex", gemini: "Gemini CLI", shell: "Shell" };
const profile = (id: string, extra: Partial<AgentProfileInfo> = {}): AgentProfileInfo => ({
  id,
  name: NAMES[id] ?? id,
  kind: id === "shell" ? "shell" : "agent",
  installed: true,
  resumable: false,
  command: id,
  setup: null,
  ...extra,
});
const missingPlugin: SetupInfo = {
  state: "missing",
  commands: ["claude plugin marketplace add tw", "claude plugin install tarnwick@tw"],
  undo: "claude plugin uninstall tarnwick@tw",
  via: "plugin",
};
const state = (terminal: number, s: string) =>
  act(() => applyStateEvent({ seq: seq++, terminal, home: "/w", state: s, exitCode: null, fullName: `t${terminal}` }));

beforeEach(() => {
  chooseLanguage("en", null);
  double = createIpcDouble();
  setIpcBackend(double);
  resetRegistryForTests();
  resetAgentStatesForTests();
  notices.clear();
  let nextId = 30;
  double.respond("terminal_open", (args: Record<string, unknown>) => {
    const id = nextId++;
    const p = String(args.profile);
    return { ...meta(id, p, `n${id}`), home: String(args.home) };
  });
  for (const [cmd, answer] of [
    ["terminal_close", null],
    ["terminal_running", []],
    ["patch_settings", null],
    ["sidebar_send", 1],
  ] as const)
    double.respond(cmd, answer);
  ws = new Workspace({ kv: mapStorage() });
  ws.memory.write(memoryOf("/w"));
  ws.patch({ entered: true, home: { root: "/w", kind: "opened" } });
  t = sessionsFor(ws);
  settingsOpened = 0;
  inserted = [];
  registerCatalogue(
    [...terminalCommands(t), { id: "app.openSettings", run: () => void settingsOpened++ }, { id: "edit.insertAgentReply", run: (ctx) => void inserted.push(ctx.text) }],
    { insideShell: true },
  );
  roots = [];
});

afterEach(() => {
  for (const r of roots) act(() => r.unmount());
  document.body.innerHTML = "";
  availability.set(INITIAL_AVAILABILITY);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function draw(part: "head" | "body"): HTMLElement {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  roots.push(root);
  act(() => root.render(<AgentSidebar ws={ws} part={part} />));
  return host;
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
const opened = () => double.callsOf("terminal_open").map((c) => c.args);

describe("the head's session picker", () => {
  /** The menu's rows: a label (with the faced mark), the trailing text, and whether an icon is drawn; "—" for a separator. */
  const menu = () =>
    [...document.querySelectorAll(".tw-context-menu > *")].map((row) =>
      row.getAttribute("role") === "separator"
        ? "—"
        : [row.querySelector(".tw-menu-label")?.textContent, row.querySelector(".tw-menu-trailing")?.textContent ?? null, row.querySelector(".tw-menu-icon") !== null],
    );
  const item = (label: string) =>
    [...document.querySelectorAll<HTMLElement>(".tw-context-menu [role=menuitem]")].find((b) => b.querySelector(".tw-menu-label")?.textContent?.replace("✓ ", "") === label)!;

  beforeEach(() => {
    availability.set({
      ...INITIAL_AVAILABILITY,
      bridge: true,
      profilesProbed: true,
      profiles: [profile("claude"), profile("codex", { setup: { ...missingPlugin, via: "mcpServer" } }), profile("gemini", { installed: false }), profile("shell")],
    });
    t.loaded([meta(1, "claude", "otter"), meta(2, "codex", "lynx"), meta(3, "shell", "wren")]);
  });

  it("faces the first agent session; its menu shows it in the terminal, lists the home's agent sessions, then starts agents", () => {
    state(1, "busy");
    const head = draw("head");
    const picker = head.querySelector<HTMLElement>(".tw-sidebar-picker")!;
    expect(picker.getAttribute("aria-label")).toBe("t1 — working — Pick an agent session");
    click(picker);
    expect(menu()).toEqual([
      ["Show otter in the terminal", null, false],
      "—",
      ["✓ otter", "working", true],
      ["lynx", null, true],
      "—",
      ["Start another Claude Code", null, true],
      ["Start Codex", "Connects first", true],
      ["Start Gemini CLI", null, true],
    ]);
    // The agent that is not installed is drawn dimmed.
    expect(item("Start Gemini CLI").querySelector(".tw-agent-mark")?.getAttribute("data-dim")).toBe("true");
    expect(item("Start Codex").querySelector(".tw-agent-mark")?.getAttribute("data-dim")).toBe("false");
  });

  it("choosing another agent session faces it", async () => {
    const head = draw("head");
    click(head.querySelector(".tw-sidebar-picker"));
    click(item("lynx"));
    expect(t.state.selectedAgent["/w"]).toBe(2);
    await until(() => head.querySelector(".tw-sidebar-picker")?.textContent?.includes("lynx") === true);
  });

  it("starting an agent from the menu passes consent, so its setup step runs first", async () => {
    const head = draw("head");
    click(head.querySelector(".tw-sidebar-picker"));
    click(item("Start Codex"));
    await until(() => opened().length === 1);
    expect(opened()[0]).toEqual({ home: "/w", profile: "codex", resume: false, setup: "install", name: null });
  });

  it("showing the session in the terminal opens the panel on it and asks to scroll it to the bottom", async () => {
    const head = draw("head");
    click(head.querySelector(".tw-sidebar-picker"));
    click(item("Show otter in the terminal"));
    await until(() => ws.state.regions.right.open.includes("terminal"));
    expect(t.state.selected["/w"]).toBe(1);
    expect(t.state.focusRequest).toMatchObject({ id: 1, reveal: true });
  });

  it("before the first probe offers the one profile a launch would choose, and starts it once the profiles arrive", async () => {
    availability.set({ ...INITIAL_AVAILABILITY, bridge: true });
    const head = draw("head");
    click(head.querySelector(".tw-sidebar-picker"));
    expect(menu().slice(-2)).toEqual(["—", ["Start another claude", null, true]]);
    click(item("Start another claude"));
    act(() => setProfiles([profile("claude"), profile("shell")]));
    await until(() => opened().length === 1);
    expect(opened()[0]).toMatchObject({ profile: "claude", setup: null });
  });
});

describe("the launcher", () => {
  let height: number;
  beforeEach(() => {
    height = 1000;
    // The empty state fits its parts into the height it is given.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(() => height);
    availability.set({
      ...INITIAL_AVAILABILITY,
      bridge: true,
      profilesProbed: true,
      profiles: [profile("claude", { setup: missingPlugin }), profile("codex"), profile("gemini", { installed: false }), profile("shell")],
    });
    t.loaded([meta(3, "shell", "wren")]);
  });
  const notes = (body: HTMLElement) => body.querySelector(".tw-launcher-notes");

  it.each([
    ["a tall panel shows the summary", 1000, "full", "Official Tarnwick · No account · Remove any time"],
    ["a short panel explains the short tag instead", 250, "compact", "“Connects first”: a click connects Tarnwick, then starts it"],
  ])("%s", (_name, h, tier, text) => {
    height = h;
    const body = draw("body");
    expect(body.querySelector(".tw-panel-empty")?.getAttribute("data-tier")).toBe(tier);
    expect(body.querySelector(".tw-setup-summary")?.textContent).toBe(text);
    expect(notes(body)?.textContent).toContain("Not installed: Gemini CLI");
  });

  it("offers the installed agents; the one that needs a setup step starts with it", async () => {
    const body = draw("body");
    const choices = [...body.querySelectorAll<HTMLElement>(".tw-panel-empty-choices button")];
    expect(choices.map((c) => c.textContent)).toEqual(["Claude CodeInstalls the Tarnwick plugin first", "Codex"]);
    click(choices[0]);
    await until(() => opened().length === 1);
    expect(opened()[0]).toMatchObject({ profile: "claude", setup: "install" });
  });

  it("unfolds what the setup runs: the intro, each agent's commands and removal, and the do-it-yourself line; folds again", () => {
    const body = draw("body");
    expect(body.querySelector(".tw-setup-steps")).toBeNull();
    click(button(notes(body)!, "See what runs"));
    const steps = body.querySelector(".tw-setup-steps")!;
    expect([...steps.querySelectorAll("p, pre, span.font-semibold")].map((e) => e.textContent)).toEqual([
      "A click runs these in the sidebar terminal first, then starts the agent:",
      "Claude Code",
      "claude plugin marketplace add tw",
      "claude plugin install tarnwick@tw",
      "Remove: claude plugin uninstall tarnwick@tw",
      "Rather do it yourself? Copy them into any terminal.",
    ]);
    // Only the agent that needs a step is listed: Codex is ready.
    expect(steps.textContent).not.toContain("Codex");
    click(button(notes(body)!, "Hide"));
    expect(body.querySelector(".tw-setup-steps")).toBeNull();
  });

  it("copies the setup commands joined by newlines, and reads “Copied” only after the copy succeeded", async () => {
    let finish!: () => void;
    let fail!: (e: unknown) => void;
    const writeText = vi.fn(() => new Promise<void>((resolve, reject) => ((finish = resolve), (fail = reject))));
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const body = draw("body");
    click(button(notes(body)!, "See what runs"));
    click(button(body, "Copy commands"));
    expect(writeText).toHaveBeenCalledWith("claude plugin marketplace add tw\nclaude plugin install tarnwick@tw");
    // Still copying: the button has not changed.
    expect(button(body, "Copy commands")).not.toBeNull();
    await act(async () => fail(new Error("denied")));
    expect(button(body, "Copy commands")).not.toBeNull();
    expect(error).toHaveBeenCalled();
    click(button(body, "Copy commands"));
    await act(async () => finish());
    expect(button(body, "Copied")).not.toBeNull();
  });

  it("draws no notes below the choices when every agent is installed and none needs setting up", () => {
    availability.set({ ...availability.get(), profiles: [profile("claude"), profile("codex"), profile("shell")] });
    const body = draw("body");
    expect(body.querySelectorAll(".tw-panel-empty-choices button")).toHaveLength(2);
    expect(notes(body)).toBeNull();
    expect(body.querySelector(".tw-panel-empty-secondary")).toBeNull();
  });

  it("without twick beside the application, points to the settings instead of the setup", () => {
    availability.set({ ...availability.get(), cliInstalled: false });
    const body = draw("body");
    expect(body.querySelector(".tw-setup-summary")).toBeNull();
    click(button(notes(body)!, "Open settings"));
    expect(settingsOpened).toBe(1);
  });
});

describe("the composer's Enter", () => {
  let box: HTMLTextAreaElement;
  beforeEach(() => {
    availability.set({ ...INITIAL_AVAILABILITY, bridge: true, profilesProbed: true, profiles: [profile("claude"), profile("shell")] });
    t.loaded([meta(1, "claude", "otter")]);
    state(1, "listening");
    const body = draw("body");
    box = body.querySelector<HTMLTextAreaElement>(".tw-composer-input")!;
    type("ping");
  });

  function type(text: string) {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(box, text);
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  /** Presses Enter in the box; answers whether the box's default action was prevented. */
  function enter(init: KeyboardEventInit, keyCode = 13): boolean {
    const e = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init });
    Object.defineProperty(e, "keyCode", { value: keyCode });
    act(() => void box.dispatchEvent(e));
    return e.defaultPrevented;
  }
  const thread = () => sidebarFor(ws).model.thread(1).map((m) => `${m.text}:${m.delivery}`);

  it.each([
    ["while an input method composes", { isComposing: true }, 13],
    ["for an input method's own key (229)", {}, 229],
    ["with Shift (a new line)", { shiftKey: true }, 13],
  ])("sends nothing %s and leaves the key to the box", async (_name, init, keyCode) => {
    expect(enter(init, keyCode)).toBe(false);
    await settle();
    expect(box.value).toBe("ping");
    expect(thread()).toEqual([]);
    expect(double.callsOf("sidebar_send")).toEqual([]);
  });

  it("sends on a plain Enter once the composition ended, and clears the box", async () => {
    enter({ isComposing: true });
    expect(enter({})).toBe(true);
    await until(() => double.callsOf("sidebar_send").length === 1);
    expect(box.value).toBe("");
    expect(double.callsOf("sidebar_send")[0].args).toEqual({ terminal: 1, messages: [{ text: "ping", context: null }] });
    await until(() => thread().join() === "ping:sent");
  });
});

describe("the thread", () => {
  let body: HTMLElement;
  const model = () => sidebarFor(ws).model;
  beforeEach(() => {
    availability.set({ ...INITIAL_AVAILABILITY, bridge: true, profilesProbed: true, profiles: [profile("claude"), profile("shell")] });
    t.loaded([meta(1, "claude", "otter")]);
    body = draw("body");
  });
  const messages = () => [...body.querySelectorAll<HTMLElement>(".tw-message")];

  it.each([
    ["backtick stretches as code", "run `npm test` then `ls`", ["npm test", "ls"], "run npm test then ls"],
    ["an empty stretch stays literal", "a `` b", [], "a `` b"],
    ["backticks on two lines do not pair", "`a\nb`", [], "`ab`"],
    ["markup and links stay text", "<b>x</b> <img src=x onerror=alert(1)> https://x.test [y](z)", [], "<b>x</b> <img src=x onerror=alert(1)> https://x.test [y](z)"],
  ])("an agent's text shows %s", (_name, text, codes, shown) => {
    act(() => model().receive(text, 1));
    const el = messages()[0].querySelector(".tw-message-text")!;
    expect([...el.querySelectorAll("code")].map((c) => c.textContent)).toEqual(codes);
    expect(el.querySelectorAll("b, img, a")).toHaveLength(0);
    expect(el.querySelectorAll("br")).toHaveLength(text.split("\n").length - 1);
    expect(el.textContent).toBe(shown);
  });

  it("marks the user's messages queued, sent or not delivered; a queued one can be withdrawn", async () => {
    state(1, "busy");
    await act(() => model().send("first", null, 1));
    await act(() => model().send("second", null, 1));
    const delivery = () => messages().map((m) => [m.querySelector(".tw-message-text")?.textContent, m.querySelector(".tw-delivery")?.textContent, m.dataset.delivery]);
    expect(delivery()).toEqual([
      ["first", "Queued — the agent is busy; it gets this when it comes back", "pending"],
      ["second", "Queued — the agent is busy; it gets this when it comes back", "pending"],
    ]);
    click(button(messages()[0], "Withdraw this message"));
    expect(delivery().map((d) => d[0])).toEqual(["second"]);
    // (The window's wiring turns queued messages undelivered when the agent exits.)
    act(() => model().sessionExited(1));
    expect(delivery()).toEqual([["second", "No agent was listening — this one did not arrive", "undelivered"]]);
    // Nothing to withdraw once it is no longer queued.
    expect(button(messages()[0], "Withdraw this message")).toBeNull();
  });

  it("an agent message offers to insert its text, and a click elsewhere on it shows its terminal", async () => {
    act(() => model().receive("the answer", 1));
    const m = messages()[0];
    click(button(m, "Insert into document"));
    expect(inserted).toEqual(["the answer"]);
    expect(t.state.focusRequest).toBeNull();
    click(m.querySelector(".tw-message-text"));
    await until(() => t.state.focusRequest !== null);
    expect(t.state.focusRequest).toMatchObject({ id: 1, reveal: true });
  });

  it("says what a busy agent works on, and nothing once it listens", () => {
    const line = () => body.querySelector(".tw-activity")?.textContent ?? null;
    state(1, "busy");
    expect(line()).toBeNull();
    act(() => model().noteActivity(1, "Intro::Setup"));
    expect(line()).toBe("Working on Intro::Setup");
    act(() => model().noteActivity(1, null));
    expect(line()).toBe("Working…");
    state(1, "listening");
    expect(line()).toBeNull();
  });

  it("shows the empty-thread note once per home in a run", () => {
    const note = (el: HTMLElement) => el.querySelector(".tw-empty-thread")?.textContent ?? null;
    expect(note(body)).toBe("Nothing said yet. This conversation lives only in this run and clears on quit.");
    expect(model().state.notedTransient.has("/w")).toBe(true);
    expect(note(draw("body"))).toBeNull();
  });
});
