// The small marks that show agents and sessions: the agent's mark, the session icon with its state
// treatment, and the session chip (icon, name, state note).

import type { ReactNode } from "react";
import "./marks.css";
import { useStoreSelector } from "../lib/store";
import { useAgentState, type AgentStateName } from "./states";
import { markLetters, sessionTooltip, stateNote } from "./texts";
import { availability } from "./availability";
import { tipAttributes } from "../lib/tooltips";
import type { RememberedRow, SessionMeta, TerminalSessions } from "../terminals/sessions";

export const AGENT_COLOUR = "oklch(58% .2 295)";

/** Each built-in agent's own mark: a small drawing on its colour. */
const MARKS: Record<string, { bg: string; draw: ReactNode }> = {
  claude: {
    bg: "#d97757",
    draw: <path d="M8 3v10M3 8h10M4.5 4.5l7 7M11.5 4.5l-7 7" stroke="#fff" strokeWidth="1.6" strokeLinecap="round" />,
  },
  codex: {
    bg: "#1f1f1f",
    draw: <path d="M5 5.5L7.5 8 5 10.5M8.5 11h3" stroke="#fff" strokeWidth="1.5" fill="none" strokeLinecap="round" strokeLinejoin="round" />,
  },
  gemini: {
    bg: "#3f7df0",
    draw: <path d="M8 2.5C8.6 6 10 7.4 13.5 8 10 8.6 8.6 10 8 13.5 7.4 10 6 8.6 2.5 8 6 7.4 7.4 6 8 2.5z" fill="#fff" />,
  },
  opencode: {
    bg: "#4a4a4a",
    draw: <rect x="4.5" y="4.5" width="7" height="7" rx="1" stroke="#fff" strokeWidth="1.5" fill="none" />,
  },
};

export function AgentMark({ profile, dim = false, size = 16 }: { profile: string; dim?: boolean; size?: number }) {
  const own = MARKS[profile];
  if (own) {
    return (
      <svg className="tw-agent-mark" data-agent={profile} data-dim={dim ? "true" : "false"} width={size} height={size} viewBox="0 0 16 16" aria-hidden="true">
        <rect width="16" height="16" rx="4" fill={own.bg} />
        {own.draw}
      </svg>
    );
  }
  return (
    <span className="tw-agent-mark tw-agent-mark-letters" data-agent={profile} data-dim={dim ? "true" : "false"} style={{ width: size, height: size }} aria-hidden="true">
      {markLetters(profile)}
    </span>
  );
}

export function treatment(state: AgentStateName | null): "plain" | "arc" | "fade" | "grey" {
  if (state === null || state === "listening") return "plain";
  if (state === "busy") return "arc";
  if (state === "starting") return "fade";
  return "grey";
}

export function SessionIcon({ profile, state, size = 16 }: { profile: string; state: AgentStateName | null; size?: number }) {
  if (profile === "shell") return null;
  const t = treatment(state);
  return (
    <span className="tw-session-icon" data-treatment={t} style={{ width: size, height: size }}>
      <span className="tw-session-mark inline-flex">
        <AgentMark profile={profile} size={Math.round(size * 0.75)} />
      </span>
      {t === "arc" && (
        <svg className="tw-session-arc" viewBox="0 0 16 16" width={size} height={size} aria-hidden="true">
          <circle cx="8" cy="8" r="7.25" fill="none" stroke={AGENT_COLOUR} strokeWidth="1.5" strokeLinecap="round" strokeDasharray={`${(Math.PI * 14.5) / 4} 100`} transform="rotate(-90 8 8)" />
        </svg>
      )}
    </span>
  );
}

function Chip({ icon, name, note, tip, trailing }: { icon: ReactNode; name: string; note: string | null; tip: string; trailing?: ReactNode }) {
  return (
    <span className="tw-session-chip inline-flex min-w-0 items-center gap-1.5" {...tipAttributes(tip)}>
      {icon}
      <span className="truncate">{name}</span>
      {note && <span className="tw-session-note shrink-0 text-[11px] text-neutral-500">{note}</span>}
      {trailing}
    </span>
  );
}

/** A live session's chip; draws nothing once the session is no longer listed. */
export function SessionChip({ sessions, id, trailing }: { sessions: TerminalSessions; id: number; trailing?: ReactNode }) {
  const s: SessionMeta | undefined = useStoreSelector(sessions.store, (st) => st.sessions.find((x) => x.id === id));
  const record = useAgentState(id);
  if (!s) return null;
  return (
    <Chip
      icon={<SessionIcon profile={s.profile} state={record?.state ?? null} />}
      name={s.name}
      note={stateNote(record)}
      tip={sessionTooltip(s.fullName, record)}
      trailing={trailing}
    />
  );
}

/** A remembered row's chip: its name, else the profile's display name, without state. */
export function RowChip({ row, trailing }: { row: RememberedRow; trailing?: ReactNode }) {
  const profiles = useStoreSelector(availability, (a) => a.profiles);
  const name = row.name ?? profiles.find((p) => p.id === row.profile)?.name ?? row.profile;
  return <Chip icon={<SessionIcon profile={row.profile} state={null} />} name={name} note={null} tip={row.fullName ?? name} trailing={trailing} />;
}
