// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { commandState, getCommand, resetRegistryForTests, runCommandAndWait, type CommandState } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { mapStorage } from "../homes/memory";
import { homeMemory } from "../homes/memoryFixture";
import { Workspace } from "../workspace/workspaceStore";
import { INITIAL_AVAILABILITY, availability, type AgentProfileInfo, type Availability } from "../agents/availability";
import { resetAgentStatesForTests } from "../agents/states";
import { confirmDanger, dangerRequest } from "./confirm";
import { matchRow, readRows, TerminalSessions, unmatchedRows, type SessionMeta } from "./sessions";
import { terminalCommands } from "./commands";
import { tabCommands } from "../tabs/commands";

let double: IpcDouble;
let ws: Workspace;
let t: TerminalSessions;
let revealed: number;
let nextId: number;

const meta = (id: number, home: string, profile = "shell", extra: Partial<SessionMeta> = {}): SessionMeta => ({
  id,
  home,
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
  name: id === "shell" ? "Shell" : id.toUpperCase(),
  kind: id === "shell" ? "shell" : "agent",
  installed: true,
  resumable: id !== "shell",
  command: id,
  setup: null,
  ...extra,
});

/** Answers the next dangerous confirmation with `yes` once it is shown; resolves to what it asked. */
function answerConfirm(yes: boolean): Promise<{ message: string; detail?: string; confirmLabel: string }> {
  return new Promise((resolve) => {
    const check = () => {
      const r = dangerRequest.get();
      if (!r) return;
      stop();
      resolve({ message: r.message, detail: r.detail, confirmLabel: r.confirmLabel });
      r.answer(yes);
    };
    const stop = dangerRequest.subscribe(check);
    check();
  });
}

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  resetRegistryForTests();
  resetAgentStatesForTests();
  notices.clear?.();
  availability.set({
    ...INITIAL_AVAILABILITY,
    bridge: true,
    profilesProbed: true,
    profiles: [profile("claude"), profile("codex"), profile("shell")],
  });
  ws = new Workspace({ kv: mapStorage() });
  ws.memory.write(homeMemory("/w"));
  ws.memory.write(homeMemory("/v"));
  ws.patch({ entered: true, home: { root: "/w", kind: "opened" } });
  t = new TerminalSessions(ws, { enterHome: async (root) => (ws.patch({ home: { root, kind: "opened" } }), true) });
  revealed = 0;
  nextId = 10;
  registerCatalogue([...terminalCommands(t), { id: "view.revealAgentSidebar", run: () => void revealed++ }], { insideShell: true });
  double.respond("terminal_open", (args: Record<string, unknown>) => {
    const id = nextId++;
    const p = String(args.profile);
    const name = typeof args.name === "string" ? args.name : `n${id}`;
    return { ...meta(id, String(args.home), p), name, fullName: `${name} · ${p}` };
  });
  double.respond("terminal_close", null);
  double.respond("terminal_running", []);
  double.respond("quit_confirmed", null);
});

afterEach(() => {
  dangerRequest.get()?.answer(false);
  availability.set(INITIAL_AVAILABILITY);
});

describe("remembered rows", () => {
  it("reads stored rows, dropping entries without a text profile and ignoring empty names and labels", () => {
    expect(
      readRows({
        terminals: [{ profile: "claude", name: "otter", label: "otter · Claude" }, { profile: 3 }, "x", { profile: "shell", name: "", label: "" }],
      }),
    ).toEqual([{ profile: "claude", name: "otter", fullName: "otter · Claude" }, { profile: "shell" }]);
    expect(readRows({ terminals: "nope" })).toEqual([]);
    expect(readRows(null)).toEqual([]);
  });

  it.each([
    ["same profile and name", [{ profile: "claude", name: "a" }, { profile: "claude", name: "b" }], { profile: "claude", name: "b" }, 1],
    ["a named session and an unnamed row", [{ profile: "claude", name: "a" }, { profile: "claude" }], { profile: "claude", name: "b" }, 1],
    ["an unnamed session takes the first of its profile", [{ profile: "shell" }, { profile: "claude", name: "a" }], { profile: "claude" }, 1],
    ["nothing of the profile", [{ profile: "codex" }], { profile: "claude", name: "a" }, -1],
    ["named row, other name", [{ profile: "claude", name: "a" }], { profile: "claude", name: "b" }, -1],
  ])("matches a row: %s", (_name, rows, session, want) => {
    expect(matchRow(rows, session)).toBe(want);
  });

  it("hides one row per matching live session", () => {
    const rows = [{ profile: "claude", name: "a" }, { profile: "claude", name: "a" }, { profile: "codex" }];
    expect(unmatchedRows(rows, [meta(1, "/w", "claude", { name: "a" })])).toEqual([{ profile: "claude", name: "a" }, { profile: "codex" }]);
  });
});

describe("launching", () => {
  it("starts a profile that needs setup only with consent, with the setup step; without consent it reveals the sidebar", async () => {
    availability.set({
      ...availability.get(),
      profiles: [profile("claude", { setup: { state: "missing", commands: ["install it"], undo: "rm", via: "plugin" } }), profile("shell")],
    });
    await runCommandAndWait("agent.launch", { value: "claude" });
    expect(double.callsOf("terminal_open")).toEqual([]);
    expect(revealed).toBe(1);
    await runCommandAndWait("agent.launch", { value: "claude", consent: true });
    expect(double.callsOf("terminal_open").map((c) => c.args)).toEqual([
      { home: "/w", profile: "claude", resume: false, setup: "install", name: null },
    ]);
  });

  it("remembers a row, selects the session, opens the panel and stores an agent as preferred", async () => {
    await runCommandAndWait("agent.launch", { value: "codex", focus: true });
    expect(t.state.sessions.map((s) => s.id)).toEqual([10]);
    expect(t.state.selected["/w"]).toBe(10);
    expect(t.state.selectedAgent["/w"]).toBe(10);
    expect(t.state.focusRequest).toMatchObject({ id: 10, reveal: false });
    expect(ws.state.regions.right.open).toEqual(["terminal"]);
    expect(readRows(ws.memory.peek("/w"))).toEqual([{ profile: "codex", name: "n10", fullName: "n10 · codex" }]);
    expect(double.callsOf("patch_settings").map((c) => c.args)).toEqual([{ patch: { preferred_agent: "codex" } }]);
    await runCommandAndWait("agent.launch", { value: "shell", fromRow: true });
    expect(readRows(ws.memory.peek("/w"))).toHaveLength(1);
    expect(double.callsOf("patch_settings")).toHaveLength(1);
  });

  it("puts the session that replaces an ended one at its place, under its name", async () => {
    t.loaded([meta(1, "/w"), meta(2, "/w", "claude", { alive: false, exitCode: 1, name: "otter" }), meta(3, "/w")]);
    await runCommandAndWait("agent.launch", { value: "claude", session: 2, resume: true });
    expect(double.calls.filter((c) => c.cmd === "terminal_close" || c.cmd === "terminal_open").map((c) => [c.cmd, c.args])).toEqual([
      ["terminal_close", { id: 2, reason: "userClose" }],
      ["terminal_open", { home: "/w", profile: "claude", resume: true, setup: null, name: "otter" }],
    ]);
    expect(t.state.sessions.map((s) => [s.id, s.name])).toEqual([
      [1, "s1"],
      [10, "otter"],
      [3, "s3"],
    ]);
  });

  it("adds nothing when the native side refuses, and says why", async () => {
    double.fail("terminal_open", { code: "TERMINAL_HOME_MISSING", params: { path: "/w" } });
    await runCommandAndWait("agent.launch", { value: "shell" });
    expect(t.state.sessions).toEqual([]);
    expect(readRows(ws.memory.peek("/w"))).toEqual([]);
    expect(notices.store.get().map((n) => n.msg)).toContain("This home’s folder is gone: /w");
  });

  const NO_AGENT = "No agent found on this machine.";
  const NOT_INSTALLED = "Not installed";
  const MISSING_CLI = "The app's own twick is unavailable";
  const uninstalledClaude = [profile("claude", { installed: false }), profile("shell")];
  it.each<[string, Partial<Availability>, Record<string, unknown>, CommandState]>([
    ["an installed agent", {}, { value: "claude" }, { state: "enabled" }],
    ["the default agent", {}, {}, { state: "enabled" }],
    ["a profile not in the list", {}, { value: "gemini" }, { state: "disabled", reason: NO_AGENT }],
    ["no installed agent to default to", { profiles: uninstalledClaude }, {}, { state: "disabled", reason: NO_AGENT }],
    ["an agent that is not installed", { profiles: uninstalledClaude }, { value: "claude" }, { state: "disabled", reason: NOT_INSTALLED }],
    ["before the first probe (a provisional profile)", { profiles: [], profilesProbed: false }, {}, { state: "enabled" }],
    ["an agent without the app's twick", { cliInstalled: false }, { value: "codex" }, { state: "disabled", reason: MISSING_CLI }],
    ["the default agent without the app's twick", { cliInstalled: false }, {}, { state: "disabled", reason: MISSING_CLI }],
    ["a provisional agent without the app's twick", { cliInstalled: false, profiles: [], profilesProbed: false }, {}, { state: "disabled", reason: MISSING_CLI }],
    ["an agent both missing and without twick", { cliInstalled: false, profiles: uninstalledClaude }, { value: "claude" }, { state: "disabled", reason: NOT_INSTALLED }],
    ["the shell without the app's twick", { cliInstalled: false }, { value: "shell" }, { state: "enabled" }],
    ["the provisional shell without the app's twick", { cliInstalled: false, profiles: [], profilesProbed: false }, { value: "shell" }, { state: "enabled" }],
    ["anything without the agent bridge", { bridge: false }, { value: "shell" }, { state: "hidden" }],
  ])("agent.launch for %s", (_name, avail, ctx, want) => {
    availability.set({ ...availability.get(), ...avail });
    expect(commandState(getCommand("agent.launch")!, ctx)).toEqual(want);
  });

  it("falls back to a provisional claude before the first probe", () => {
    availability.set({ ...INITIAL_AVAILABILITY, bridge: true });
    expect(t.chooseProfile({})).toMatchObject({ id: "claude", name: "claude", installed: true });
  });

  it("folds a second shell start into the one in flight", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    double.respond("terminal_open", async () => {
      await gate;
      return meta(nextId++, "/w");
    });
    const a = t.ensureShell();
    const b = t.ensureShell();
    release();
    await Promise.all([a, b]);
    expect(double.callsOf("terminal_open")).toHaveLength(1);
    await t.ensureShell();
    expect(double.callsOf("terminal_open")).toHaveLength(1);
    expect(t.state.focusRequest?.id).toBe(10);
  });

  it("waits for the first probe before starting an agent, then reveals the sidebar when it turns out to need setup", async () => {
    availability.set({ ...INITIAL_AVAILABILITY, bridge: true });
    const launched = t.launch({ value: "claude", consent: true });
    availability.set({
      ...availability.get(),
      profilesProbed: true,
      profiles: [profile("claude", { setup: { state: "disabled", commands: ["enable"], undo: "rm", via: "plugin" } })],
    });
    await launched;
    expect(double.callsOf("terminal_open")).toEqual([]);
    expect(revealed).toBe(1);
  });
});

describe("closing and ending", () => {
  it("closes an idle shell without asking and moves the selection to the next session, else the one before", async () => {
    t.loaded([meta(1, "/w"), meta(2, "/w"), meta(3, "/w"), meta(4, "/v")]);
    t.select(2, false);
    await runCommandAndWait("terminal.closeSession", { session: 2 });
    expect(dangerRequest.get()).toBeNull();
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 2, reason: "userClose" }]);
    expect(t.state.selected["/w"]).toBe(3);
    await runCommandAndWait("terminal.closeSession", { session: 3 });
    expect(t.state.selected["/w"]).toBe(1);
  });

  it("asks before closing a busy session, with its full name; a refusal keeps it", async () => {
    t.loaded([meta(1, "/w", "claude")]);
    double.respond("terminal_running", [1]);
    const asked = answerConfirm(false);
    await runCommandAndWait("terminal.closeSession", { session: 1 });
    expect(await asked).toEqual({ message: "“s1 · claude” is running. End it?", detail: undefined, confirmLabel: "End session" });
    expect(double.callsOf("terminal_close")).toEqual([]);
    expect(t.state.sessions).toHaveLength(1);
  });

  it("counts a session as busy when the running question fails, so a running agent is never ended unasked", async () => {
    t.loaded([meta(1, "/w", "claude")]);
    double.fail("terminal_running", "gone");
    const asked = answerConfirm(true);
    await runCommandAndWait("terminal.closeSession", { session: 1 });
    await asked;
    expect(double.callsOf("terminal_close")).toHaveLength(1);
  });

  it("closes the panel when the current home's last session is closed", async () => {
    t.loaded([meta(1, "/w")]);
    ws.setPanelOpen("terminal", true);
    await runCommandAndWait("terminal.closeSession", { session: 1 });
    expect(ws.state.regions.right.open).toEqual([]);
  });

  it("removes a home whose only session is an idle agent without asking, ending it with reason removeHome", async () => {
    t.loaded([meta(1, "/v", "claude"), meta(2, "/w")]);
    expect(await t.endHomeSessions("/v")).toBe(true);
    expect(dangerRequest.get()).toBeNull();
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 1, reason: "removeHome" }]);
    expect(t.state.sessions.map((s) => s.id)).toEqual([2]);
  });

  it("asks before removing a home with busy sessions; a refusal keeps everything", async () => {
    t.loaded([meta(1, "/v", "claude"), meta(2, "/v"), meta(3, "/v")]);
    double.respond("terminal_running", [1, 3]);
    const asked = answerConfirm(false);
    expect(await t.endHomeSessions("/v")).toBe(false);
    expect(await asked).toEqual({
      message: "2 session(s) in this home are running. Removing it ends them.",
      detail: "s1 · claude · s3 · shell",
      confirmLabel: "Remove and end",
    });
    expect(double.callsOf("terminal_close")).toEqual([]);
    expect(t.state.sessions).toHaveLength(3);
  });

  it("marks an ended session, keeping its tab, and drops its remembered row", async () => {
    await runCommandAndWait("agent.launch", { value: "codex" });
    t.exited(10, 0);
    expect(t.byId(10)).toMatchObject({ alive: false, exitCode: 0 });
    expect(readRows(ws.memory.peek("/w"))).toEqual([]);
    t.exited(99, 1);
    expect(t.state.sessions).toHaveLength(1);
  });
});

describe("closing from the tab keys", () => {
  it("tab.close without a path closes the focused terminal's session and waits for it; with a path it is about tabs", async () => {
    registerCatalogue(tabCommands(ws), { insideShell: true });
    t.loaded([meta(1, "/w"), meta(2, "/w")]);
    document.body.innerHTML = '<div data-tw-terminal-session="2"><textarea></textarea></div>';
    document.querySelector("textarea")!.focus();
    expect(await runCommandAndWait("tab.close")).toBe(true);
    expect(double.callsOf("terminal_close").map((c) => c.args)).toEqual([{ id: 2, reason: "userClose" }]);
    expect(t.state.sessions.map((s) => s.id)).toEqual([1]);
    expect(await runCommandAndWait("tab.close", { path: "/w/none.md" })).toBe(false);
    document.body.innerHTML = "";
    expect(await runCommandAndWait("tab.close")).toBe(false);
  });
});

describe("quit confirmation", () => {
  it.each([
    [true, [{ then: "restart" }]],
    [false, []],
  ])("with two busy sessions asks with both names; yes=%s passes the same `then` back", async (yes, calls) => {
    const asked = answerConfirm(yes);
    await t.quitConfirm({ labels: ["a · Claude Code", "b · bash"], then: "restart" });
    expect(await asked).toEqual({ message: "2 session(s) running. Quit anyway?", detail: "a · Claude Code · b · bash", confirmLabel: "Quit" });
    expect(double.callsOf("quit_confirmed").map((c) => c.args)).toEqual(calls);
  });

  it("a second confirmation answers the first with no", async () => {
    const first = confirmDanger({ message: "a", confirmLabel: "x" });
    const second = confirmDanger({ message: "b", confirmLabel: "x" });
    expect(await first).toBe(false);
    expect(dangerRequest.get()?.message).toBe("b");
    dangerRequest.get()!.answer(true);
    expect(await second).toBe(true);
    expect(dangerRequest.get()).toBeNull();
  });

  it("ignores a malformed request", async () => {
    await t.quitConfirm({ labels: "x", then: "exit" });
    await t.quitConfirm(null);
    expect(dangerRequest.get()).toBeNull();
  });
});
