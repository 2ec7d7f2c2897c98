// What each settings row shows, as pure functions of the panel's state: whether the row is there,
// whether its control can be used (and if not, why), and the status line under it.

import { translate } from "../lib/i18n";
import type { AgentProfileInfo } from "../agents/availability";

export type RowState =
  | { kind: "available"; status?: string }
  | { kind: "blocked"; reason: string }
  | { kind: "unavailable"; reason: string }
  | { kind: "hidden" };

export interface CliStatus {
  installed: boolean;
  paths: string[];
  /** Where `install_cli` would link now. */
  target?: string;
}

export interface AgentEditorState {
  id: string;
  state: string;
  reason?: string | null;
  path?: string | null;
}

export interface VisualStatus {
  state: string;
  paths: string[];
  /** The files `install_visual` would write. */
  targets?: string[];
}

export interface DefaultAppStatus {
  is_default: boolean;
  has_previous: boolean;
}

export interface Capabilities {
  agentBridge: boolean;
  spellCheck: boolean;
  defaultApp: boolean;
}

export interface PanelState {
  settings: Record<string, unknown> | null;
  bridge: boolean;
  caps: Capabilities | null;
  cliStatus: CliStatus | null;
  editorStates: AgentEditorState[] | null;
  visualStatus: VisualStatus | null;
  defaultApp: DefaultAppStatus | null;
  messages: Partial<Record<"cli" | "agentEditor" | "visual" | "defaultApp" | "language", string>>;
}

export const INITIAL_PANEL: PanelState = {
  settings: null,
  bridge: true,
  caps: null,
  cliStatus: null,
  editorStates: null,
  visualStatus: null,
  defaultApp: null,
  messages: {},
};

const AGENT_NAMES: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  gemini: "Gemini CLI",
  opencode: "opencode",
};

export const agentName = (id: string): string => AGENT_NAMES[id] ?? id;
export const joinList = (items: readonly string[]): string => items.join("、");

const isStrings = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === "string");

// ---- reading answers: anything of the wrong shape counts as not known ----

export function readCliStatus(v: unknown): CliStatus | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.installed !== "boolean" || !isStrings(o.paths)) return null;
  return { installed: o.installed, paths: o.paths, ...(typeof o.target === "string" ? { target: o.target } : {}) };
}

export function readEditorStates(v: unknown): AgentEditorState[] | null {
  if (!Array.isArray(v)) return null;
  const out: AgentEditorState[] = [];
  for (const r of v) {
    if (r === null || typeof r !== "object") return null;
    const o = r as Record<string, unknown>;
    if (typeof o.id !== "string" || typeof o.state !== "string") return null;
    out.push({
      id: o.id,
      state: o.state,
      reason: typeof o.reason === "string" ? o.reason : null,
      path: typeof o.path === "string" ? o.path : null,
    });
  }
  return out;
}

export function readVisualStatus(v: unknown): VisualStatus | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.state !== "string" || !isStrings(o.paths)) return null;
  return { state: o.state, paths: o.paths, ...(isStrings(o.targets) ? { targets: o.targets } : {}) };
}

export function readDefaultApp(v: unknown): DefaultAppStatus | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.is_default !== "boolean" || typeof o.has_previous !== "boolean") return null;
  return { is_default: o.is_default, has_previous: o.has_previous };
}

export function readCapabilities(v: unknown): Capabilities | null {
  if (v === null || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  return { agentBridge: o.agentBridge !== false, spellCheck: o.spellCheck === true, defaultApp: o.defaultApp === true };
}

// ---- rows ----

export function spellingRow(s: PanelState): RowState {
  if (!s.caps?.spellCheck) return { kind: "hidden" };
  if (s.settings === null) return { kind: "blocked", reason: translate("settings.detecting") };
  return { kind: "available" };
}

export function defaultAgentRow(bridge: boolean, profiles: readonly AgentProfileInfo[]): RowState {
  if (!bridge) return { kind: "unavailable", reason: translate("settings.agentComingSoon") };
  if (agentCandidates(profiles).length === 0) return { kind: "blocked", reason: translate("settings.defaultAgentNoneFound") };
  return { kind: "available" };
}

export function agentCandidates(profiles: readonly AgentProfileInfo[]): AgentProfileInfo[] {
  return profiles.filter((p) => p.installed && p.kind !== "shell");
}

export function cliRow(s: PanelState): RowState {
  if (!s.bridge) return { kind: "hidden" };
  const c = s.cliStatus;
  if (c === null) return { kind: "blocked", reason: translate("settings.detecting") };
  if (s.messages.cli !== undefined) return { kind: "available", status: s.messages.cli };
  if (c.installed) return { kind: "available", status: translate("settings.cliInstalledAt", { paths: joinList(c.paths) }) };
  const target = c.target ?? "/usr/local/bin/twick";
  return {
    kind: "available",
    status: translate("settings.cliMissingFact") + " " + translate("settings.cliInstallTo", { path: target }),
  };
}

export function agentEditorGroups(states: readonly AgentEditorState[]) {
  return {
    configured: states.filter((r) => r.state === "configured").map((r) => r.id),
    pending: states.filter((r) => r.state === "not_configured").map((r) => r.id),
    occupied: states.filter((r) => r.state === "occupied"),
  };
}

export function agentEditorOn(s: PanelState): boolean {
  return s.editorStates !== null && agentEditorGroups(s.editorStates).configured.length > 0;
}

export function agentEditorRow(s: PanelState): RowState {
  if (!s.bridge) return { kind: "hidden" };
  if (s.editorStates === null) return { kind: "blocked", reason: translate("settings.detecting") };
  const { configured, pending, occupied } = agentEditorGroups(s.editorStates);
  if (configured.length === 0 && pending.length === 0) {
    const appPath = occupied.some((r) => r.reason === "app_path");
    return { kind: "blocked", reason: translate(appPath ? "settings.agentEditorAppPath" : "settings.agentEditorNone") };
  }
  if (s.messages.agentEditor !== undefined) return { kind: "available", status: s.messages.agentEditor };
  const parts: string[] = [];
  const names = (ids: string[]) => joinList(ids.map(agentName));
  if (configured.length > 0) parts.push(translate("settings.agentEditorConfigured", { agents: names(configured) }));
  else if (pending.length > 0) parts.push(translate("settings.agentEditorWillWrite", { agents: names(pending) }));
  const others = occupied.filter((r) => r.reason !== "app_path").map((r) => r.id);
  if (others.length > 0) parts.push(translate("settings.agentEditorOccupied", { agents: names(others) }));
  return parts.length > 0 ? { kind: "available", status: parts.join(" · ") } : { kind: "available" };
}

export function visualOn(s: PanelState): boolean {
  return s.visualStatus?.state === "configured";
}

export function visualRow(s: PanelState): RowState {
  if (!s.bridge) return { kind: "hidden" };
  const v = s.visualStatus;
  const c = s.cliStatus;
  if (v === null || c === null) return { kind: "blocked", reason: translate("settings.detecting") };
  if (!c.installed) return { kind: "blocked", reason: translate("settings.visualNeedsCli") };
  if (v.state === "occupied") return { kind: "blocked", reason: translate("settings.visualOccupied", { paths: joinList(v.paths) }) };
  if (s.messages.visual !== undefined) return { kind: "available", status: s.messages.visual };
  if (v.state === "configured") return { kind: "available", status: translate("settings.visualConfiguredAt", { paths: joinList(v.paths) }) };
  const targets = v.targets && v.targets.length > 0 ? joinList(v.targets) : "~/.zshrc、~/.bashrc";
  return { kind: "available", status: translate("settings.visualInstallTo", { path: targets }) };
}

export function defaultAppRow(s: PanelState): RowState {
  if (!s.caps?.defaultApp) return { kind: "hidden" };
  const d = s.defaultApp;
  if (d === null) return { kind: "blocked", reason: translate("settings.detecting") };
  if (d.is_default && !d.has_previous) return { kind: "blocked", reason: translate("settings.defaultAppAlready") };
  if (s.messages.defaultApp !== undefined) return { kind: "available", status: s.messages.defaultApp };
  return { kind: "available" };
}

export const defaultAppOn = (s: PanelState): boolean => s.defaultApp?.is_default === true;

// ---- action results ----

export function installCliMessage(result: unknown): string | undefined {
  const hint = result !== null && typeof result === "object" && (result as { needs_path_hint?: unknown }).needs_path_hint === true;
  return hint ? translate("settings.cliPathHint") : undefined;
}

export function uninstallCliMessage(result: unknown): string | undefined {
  const o = (result !== null && typeof result === "object" ? result : {}) as Record<string, unknown>;
  const skipped = isStrings(o.skipped) ? o.skipped : [];
  const removed = isStrings(o.removed) ? o.removed : [];
  if (skipped.length > 0) return translate("settings.cliUninstallSkipped", { paths: joinList(skipped) });
  if (removed.length > 0) return undefined;
  return translate("settings.cliNotInstalled");
}

export function uninstallVisualMessage(result: unknown): string | undefined {
  const changed = Array.isArray(result) ? result : [];
  return changed.length === 0 ? translate("settings.visualNotConfigured") : undefined;
}

/** The folder picker's answer as the path to store, or null when nothing is to be written. */
export function pickedScratchDir(answer: unknown, current: unknown): string | null {
  const picked = Array.isArray(answer) ? answer[0] : answer;
  if (typeof picked !== "string" || picked === "") return null;
  return picked === current ? null : picked;
}

/** A language setting as the panel shows it: "system" for null and for anything not known. */
export function languageChoice(value: unknown, known: readonly string[]): string {
  return typeof value === "string" && known.includes(value) ? value : "system";
}

export function themeChoice(value: unknown): "system" | "light" | "dark" {
  return value === "light" || value === "dark" ? value : "system";
}
