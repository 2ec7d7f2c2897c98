import { beforeEach, describe, expect, it } from "vitest";
import {
  INITIAL_AVAILABILITY,
  agentList,
  availability,
  defaultAgent,
  environment,
  readProfiles,
  setupNote,
  setupStep,
  type AgentProfileInfo,
  type Availability,
} from "./availability";
import { agentStateOf, applyStateEvent, onAgentStateChange, resetAgentStatesForTests } from "./states";
import { markLetters, sessionTooltip, stateLabel, stateNote } from "./texts";
import { treatment } from "./marks";

const agent = (id: string, installed = true, setup: AgentProfileInfo["setup"] = null): AgentProfileInfo => ({
  id,
  name: id.toUpperCase(),
  kind: "agent",
  installed,
  resumable: true,
  command: id,
  setup,
});
const shell: AgentProfileInfo = { ...agent("shell"), kind: "shell" };
const avail = (p: Partial<Availability>): Availability => ({ ...INITIAL_AVAILABILITY, ...p });

describe("agent availability", () => {
  it.each([
    ["profiles not probed yet", avail({}), "ok"],
    ["no twick beside the app", avail({ cliInstalled: false, profilesProbed: true, profiles: [agent("claude")] }), "missingCli"],
    ["probed, only the shell", avail({ profilesProbed: true, profiles: [agent("claude", false), shell] }), "missingAgent"],
    ["probed, one agent installed", avail({ profilesProbed: true, profiles: [agent("codex"), shell] }), "ok"],
  ])("environment: %s", (_name, a, want) => {
    expect(environment(a)).toBe(want);
  });

  it.each([
    ["the preferred agent when installed", ["claude", "codex"], "codex", "codex"],
    ["claude when the preferred one is not installed", ["claude", "codex"], "gemini", "claude"],
    ["the first installed without claude", ["codex", "opencode"], "gemini", "codex"],
    ["claude without a preference", ["codex", "claude"], null, "claude"],
  ])("default agent: %s", (_name, installed, preferred, want) => {
    const profiles = ["claude", "codex", "gemini", "opencode"].map((id) => agent(id, installed.includes(id)));
    expect(defaultAgent(avail({ profiles: [...profiles, shell], preferredAgent: preferred }))?.id).toBe(want);
  });

  it("lists the default agent first, then installed, then not installed; the shell never; last used only when installed", () => {
    const profiles = [agent("claude", false), agent("codex"), agent("gemini", false), agent("opencode"), shell];
    const list = agentList(avail({ profiles, preferredAgent: "opencode" }));
    expect(list.map((c) => [c.profile.id, c.isDefault, c.lastUsed, c.disabled])).toEqual([
      ["opencode", true, true, false],
      ["codex", false, false, false],
      ["claude", false, false, true],
      ["gemini", false, false, true],
    ]);
    const notInstalledPreferred = agentList(avail({ profiles, preferredAgent: "gemini" }));
    expect(notInstalledPreferred.find((c) => c.profile.id === "gemini")?.lastUsed).toBe(false);
    expect(notInstalledPreferred[0].profile.id).toBe("codex");
  });

  it.each([
    ["no setup", null, null, null],
    ["missing plug-in", { state: "missing", commands: ["a", "b"], undo: "u", via: "plugin" }, "install", "agent.setup.installPlugin"],
    ["missing server", { state: "missing", commands: ["a"], undo: "u", via: "mcpServer" }, "install", "agent.setup.connectMcp"],
    ["disabled with commands", { state: "disabled", commands: ["e"], undo: "u", via: "plugin" }, "enable", "agent.setup.enablePlugin"],
    ["disabled without commands", { state: "disabled", commands: [], undo: "u", via: "plugin" }, null, "agent.setup.offInHost"],
    ["missing without commands", { state: "missing", commands: [], undo: "u", via: "plugin" }, null, null],
    ["ready", { state: "ready", commands: [], undo: "u", via: "plugin" }, null, null],
    ["unknown", { state: "unknown", commands: ["x"], undo: "u", via: "plugin" }, null, null],
  ] as const)("setup step and note: %s", (_name, setup, step, note) => {
    const p = agent("claude", true, setup as AgentProfileInfo["setup"]);
    expect(setupStep(p)).toBe(step);
    expect(setupNote(p)).toBe(note);
  });

  it("reads profile answers, dropping malformed entries and setups", () => {
    expect(
      readProfiles([
        { id: "claude", name: "Claude Code", kind: "agent", installed: false, resumable: true, command: "claude", setup: { state: "odd" } },
        { id: 3, name: "x" },
        null,
        { id: "shell", name: "Shell", kind: "shell", installed: true, resumable: false, command: "", setup: null },
      ]),
    ).toEqual([
      { id: "claude", name: "Claude Code", kind: "agent", installed: false, resumable: true, command: "claude", setup: null },
      { id: "shell", name: "Shell", kind: "shell", installed: true, resumable: false, command: "", setup: null },
    ]);
    expect(readProfiles({})).toBeNull();
    availability.set(INITIAL_AVAILABILITY);
  });
});

describe("agent states", () => {
  beforeEach(() => resetAgentStatesForTests());
  const ev = (seq: number, state: string | null, extra: Record<string, unknown> = {}) => ({
    seq,
    terminal: 7,
    home: "/w",
    state,
    exitCode: null,
    fullName: "otter · Claude Code",
    ...extra,
  });

  it("ignores an event whose sequence number is not newer; a null state removes the record and a newer one brings it back", () => {
    expect(applyStateEvent(ev(5, "busy"))).toBe(true);
    expect(applyStateEvent(ev(4, "listening"))).toBe(false);
    expect(applyStateEvent(ev(5, "listening"))).toBe(false);
    expect(agentStateOf(7)?.state).toBe("busy");
    expect(applyStateEvent(ev(6, null))).toBe(true);
    expect(agentStateOf(7)).toBeNull();
    expect(applyStateEvent(ev(5, "busy"))).toBe(false);
    expect(applyStateEvent(ev(7, "listening", { selfName: "helper" }))).toBe(true);
    expect(agentStateOf(7)).toMatchObject({ state: "listening", selfName: "helper", home: "/w" });
  });

  it.each([
    ["not an object", "busy"],
    ["no seq", { terminal: 1, state: "busy" }],
    ["a text terminal", { seq: 1, terminal: "1", state: "busy" }],
    ["an unknown state", { seq: 1, terminal: 1, state: "sleeping" }],
  ])("ignores a malformed event: %s", (_name, raw) => {
    expect(applyStateEvent(raw)).toBe(false);
  });

  it("tells listeners of state changes, not of repeats", () => {
    const seen: string[] = [];
    onAgentStateChange((t, s, b) => seen.push(`${t}:${b}->${s}`));
    applyStateEvent(ev(1, "busy"));
    applyStateEvent(ev(2, "busy"));
    applyStateEvent(ev(3, "listening"));
    applyStateEvent(ev(4, null));
    expect(seen).toEqual(["7:null->busy", "7:busy->listening", "7:listening->null"]);
  });
});

describe("agent texts and marks", () => {
  const rec = (state: "busy" | "exited" | "disconnected" | "listening", exitCode: number | null = null) => ({
    terminal: 1,
    home: "/w",
    state,
    exitCode,
    fullName: "otter · Codex",
    selfName: null,
  });

  it.each([
    [rec("exited", 0), "exited · code 0", "exited · 0"],
    [rec("exited", null), "exited · code ?", "exited · ?"],
    [rec("disconnected"), "disconnected · check its terminal", "disconnected"],
    [rec("busy"), "working", null],
  ])("label and note of %o", (r, label, note) => {
    expect(stateLabel(r)).toBe(label);
    expect(stateNote(r)).toBe(note);
  });

  it("builds the tooltip from the record's full name and the label", () => {
    expect(sessionTooltip("otter · shell", rec("busy"))).toBe("otter · Codex — working");
    expect(sessionTooltip("otter · bash", null)).toBe("otter · bash");
  });

  it.each([
    ["aider", "AI"],
    ["x", "X"],
  ])("a profile without a mark of its own, %s, shows %s", (id, letters) => {
    expect(markLetters(id)).toBe(letters);
  });

  it.each([
    [null, "plain"],
    ["listening", "plain"],
    ["busy", "arc"],
    ["starting", "fade"],
    ["disconnected", "grey"],
    ["exited", "grey"],
  ] as const)("state %s is drawn %s", (state, t) => {
    expect(treatment(state)).toBe(t);
  });
});
