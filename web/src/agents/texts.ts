// The texts that describe a session's agent: its state label, the short note after a session's
// name, and the session tooltip.

import { translate } from "../lib/i18n";
import type { AgentStateRecord } from "./states";

export function stateLabel(r: AgentStateRecord): string {
  return translate(`agent.state.${r.state}`, r.state === "exited" ? { code: r.exitCode ?? "?" } : undefined);
}

export function stateNote(r: AgentStateRecord | null): string | null {
  if (r?.state === "disconnected") return translate("session.state.disconnected");
  if (r?.state === "exited") return translate("session.state.exited", { code: r.exitCode ?? "?" });
  return null;
}

export function sessionTooltip(fullName: string, r: AgentStateRecord | null): string {
  const name = r ? r.fullName || fullName : fullName;
  return r ? `${name} — ${stateLabel(r)}` : name;
}

/** What a profile without a mark of its own shows: its first two characters in upper case. */
export function markLetters(profile: string): string {
  return profile.slice(0, 2).toUpperCase();
}
