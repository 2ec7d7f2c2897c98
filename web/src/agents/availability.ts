// Which coding agents this machine can start: whether the agent bridge is offered at all, whether
// the application's own `twick` sits beside it, the agent profiles the native side probed and the
// agent the user prefers. Everything derived from that record (the environment, the default agent,
// the list to choose from, setup steps and notes) is computed here, never stored.

import { invoke } from "../lib/ipc";
import { call, handle, onSettingsChanged, readSettings } from "../lib/native";
import { createStore, useStore } from "../lib/store";
import { settingsOpen } from "../settings/store";
import type { TranslationKey } from "../lib/i18n";

export type SetupState = "ready" | "disabled" | "missing" | "unknown";

export interface SetupInfo {
  state: SetupState;
  commands: string[];
  undo: string;
  via: "plugin" | "mcpServer";
}

export interface AgentProfileInfo {
  id: string;
  name: string;
  kind: "agent" | "shell";
  installed: boolean;
  resumable: boolean;
  command: string;
  setup: SetupInfo | null;
}

export interface Availability {
  bridge: boolean;
  cliInstalled: boolean;
  profiles: AgentProfileInfo[];
  profilesProbed: boolean;
  preferredAgent: string | null;
}

export const INITIAL_AVAILABILITY: Availability = {
  bridge: false,
  cliInstalled: true,
  profiles: [],
  profilesProbed: false,
  preferredAgent: null,
};

export const availability = createStore<Availability>(INITIAL_AVAILABILITY);

export function useAvailability(): Availability {
  return useStore(availability);
}

const patch = (p: Partial<Availability>) => availability.set({ ...availability.get(), ...p });

export const setBridge = (bridge: boolean) => patch({ bridge });
export const setCliInstalled = (cliInstalled: boolean) => patch({ cliInstalled });
export const setProfiles = (profiles: AgentProfileInfo[]) => patch({ profiles, profilesProbed: true });
export const setPreferredAgent = (preferredAgent: string | null) => patch({ preferredAgent });

/** Profiles from an answer: entries without a text id, name and kind are dropped. */
export function readProfiles(raw: unknown): AgentProfileInfo[] | null {
  if (!Array.isArray(raw)) return null;
  const out: AgentProfileInfo[] = [];
  for (const p of raw) {
    if (p === null || typeof p !== "object") continue;
    const r = p as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.name !== "string") continue;
    const setup = readSetup(r.setup);
    out.push({
      id: r.id,
      name: r.name,
      kind: r.kind === "shell" ? "shell" : "agent",
      installed: r.installed !== false,
      resumable: r.resumable === true,
      command: typeof r.command === "string" ? r.command : "",
      setup,
    });
  }
  return out;
}

function readSetup(v: unknown): SetupInfo | null {
  if (v === null || typeof v !== "object") return null;
  const s = v as Record<string, unknown>;
  const states: SetupState[] = ["ready", "disabled", "missing", "unknown"];
  if (!states.includes(s.state as SetupState)) return null;
  return {
    state: s.state as SetupState,
    commands: Array.isArray(s.commands) ? s.commands.filter((c): c is string => typeof c === "string") : [],
    undo: typeof s.undo === "string" ? s.undo : "",
    via: s.via === "plugin" ? "plugin" : "mcpServer",
  };
}

function preferredFrom(settings: unknown): string | null {
  const v = settings !== null && typeof settings === "object" ? (settings as { preferred_agent?: unknown }).preferred_agent : null;
  return typeof v === "string" && v !== "" ? v : null;
}

/** Asks the probes again (the sidebar opened, the settings closed): the user may have installed an agent. */
export function refreshAgentProbes(): Promise<void> {
  const cli = call<{ installed?: unknown }>("bundled_cli_status", undefined, { onError: "log" }).then((r) => {
    if (r && typeof r.installed === "boolean") setCliInstalled(r.installed);
  });
  const profiles = call<unknown>("agent_profiles", undefined, { onError: "log" }).then((r) => {
    if (r === undefined) return;
    const list = readProfiles(r);
    if (list) setProfiles(list);
  });
  return Promise.all([cli, profiles]).then(() => undefined);
}

/** Asks the probes again each time the settings panel closes; returns the clean-up. */
export function refreshOnSettingsClose(): () => void {
  let open = settingsOpen.get();
  return settingsOpen.subscribe(() => {
    const now = settingsOpen.get();
    if (now === open) return;
    open = now;
    if (!now) void refreshAgentProbes();
  });
}

/** Loads the whole record at start-up; each answer is stored as it comes, failures are logged. */
export function loadAvailability(): Promise<void> {
  const caps = call<{ agentBridge?: unknown }>("capabilities", undefined, { onError: "log" }).then((r) => {
    if (r && typeof r.agentBridge === "boolean") setBridge(r.agentBridge);
  });
  const settings = readSettings().then(
    (s) => setPreferredAgent(preferredFrom(s)),
    (e) => console.error("[twick] read settings for agents:", e),
  );
  return Promise.all([caps, refreshAgentProbes(), settings]).then(() => undefined);
}

/** Follows "tw:settings-changed" for the preferred agent; returns the clean-up. */
export function followPreferredAgent(): () => void {
  let stop: (() => void) | null = null;
  let done = false;
  onSettingsChanged((s) => setPreferredAgent(preferredFrom(s))).then(
    (u) => (done ? u() : (stop = u)),
    (e) => console.error("[twick] listen settings for agents:", e),
  );
  return () => {
    done = true;
    stop?.();
  };
}

/** Resolves when the profiles have been probed, or after `ms` (whichever comes first). */
export function profilesProbed(ms: number, timers: { setTimeout: (fn: () => void, ms: number) => unknown; clearTimeout: (h: unknown) => void } = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}): Promise<void> {
  if (availability.get().profilesProbed) return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      stop();
      timers.clearTimeout(handle);
      resolve();
    };
    const stop = availability.subscribe(() => {
      if (availability.get().profilesProbed) finish();
    });
    const handle = timers.setTimeout(finish, ms);
  });
}

// ---- derived values ----

export type Environment = "ok" | "missingCli" | "missingAgent";

export function environment(a: Availability): Environment {
  if (!a.cliInstalled) return "missingCli";
  if (a.profilesProbed && !a.profiles.some((p) => p.kind !== "shell" && p.installed)) return "missingAgent";
  return "ok";
}

export function defaultAgent(a: Availability): AgentProfileInfo | null {
  const installed = a.profiles.filter((p) => p.kind !== "shell" && p.installed);
  return (
    installed.find((p) => p.id === a.preferredAgent) ?? installed.find((p) => p.id === "claude") ?? installed[0] ?? null
  );
}

export interface AgentChoice {
  profile: AgentProfileInfo;
  isDefault: boolean;
  lastUsed: boolean;
  disabled: boolean;
}

/** The agents to choose from: the default first, the other installed ones, then those not installed. */
export function agentList(a: Availability): AgentChoice[] {
  const def = defaultAgent(a);
  const agents = a.profiles.filter((p) => p.kind !== "shell");
  const ordered = [
    ...(def ? [def] : []),
    ...agents.filter((p) => p.installed && p !== def),
    ...agents.filter((p) => !p.installed),
  ];
  return ordered.map((profile) => ({
    profile,
    isDefault: profile === def,
    lastUsed: profile.id === a.preferredAgent && profile.installed,
    disabled: !profile.installed,
  }));
}

export type SetupStep = "install" | "enable";

export function setupStep(p: AgentProfileInfo): SetupStep | null {
  if (!p.setup || p.setup.commands.length === 0) return null;
  if (p.setup.state === "missing") return "install";
  if (p.setup.state === "disabled") return "enable";
  return null;
}

export function setupNote(p: AgentProfileInfo): TranslationKey | null {
  const step = setupStep(p);
  if (step === "install") return p.setup!.via === "plugin" ? "agent.setup.installPlugin" : "agent.setup.connectMcp";
  if (step === "enable") return "agent.setup.enablePlugin";
  if (p.setup?.state === "disabled") return "agent.setup.offInHost";
  return null;
}

/** Stores the preferred agent (the setting `preferred_agent`); a failure is only logged. */
export function rememberPreferredAgent(id: string): Promise<void> {
  return handle(() => invoke("patch_settings", { patch: { preferred_agent: id } }), { onError: "log" }, "remembering the preferred agent").then(
    () => undefined,
  );
}
