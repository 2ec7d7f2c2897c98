// The agent sidebar: its head (the faced session's picker), the launcher while the home has no
// agent, the thread with the faced agent, and the composer. Agent texts are shown as text only:
// line breaks and backtick code, never markup or links.

import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown } from "lucide-react";
import { menuItemsFor, runCommand, type MenuEntry, type MenuRow } from "../lib/commands";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { shallowEqual, useStore, useStoreSelector } from "../lib/store";
import { ContextMenu } from "../components/ContextMenu";
import PanelEmpty, { type EmptyChoice } from "../components/PanelEmpty";
import type { EmptyTier } from "../lib/panelEmpty";
import { AgentMark, AGENT_COLOUR, SessionChip, SessionIcon } from "../agents/marks";
import { agentList, availability, environment, setupNote, setupStep, useAvailability, type AgentChoice } from "../agents/availability";
import { agentStates, useAgentState } from "../agents/states";
import { sessionTooltip, stateLabel } from "../agents/texts";
import { sessionsFor } from "../terminals/install";
import type { SessionMeta, TerminalSessions } from "../terminals/sessions";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import type { PanelProps } from "../workspace/RegionHost";
import { captureContext, sidebarFor } from "./install";
import { contextLabel, type Message, type MessageContext, type SidebarModel } from "./state";

/** A message's text: line breaks, and runs between two backticks on one line as inline code. */
export function MessageText({ text }: { text: string }) {
  const lines = text.split("\n");
  return (
    <>
      {lines.map((line, i) => {
        const parts: ReactNode[] = [];
        const re = /`([^`\n]+)`/g;
        let last = 0;
        let m: RegExpExecArray | null;
        while ((m = re.exec(line))) {
          if (m.index > last) parts.push(line.slice(last, m.index));
          parts.push(
            <code key={m.index} className="rounded bg-neutral-100 px-1 font-mono text-[0.9em] dark:bg-neutral-800">
              {m[1]}
            </code>,
          );
          last = m.index + m[0].length;
        }
        if (last < line.length) parts.push(line.slice(last));
        return (
          <Fragment key={i}>
            {i > 0 && <br />}
            {parts}
          </Fragment>
        );
      })}
    </>
  );
}

function useFaced(ws: Workspace, sessions: TerminalSessions): { home: string | null; faced: SessionMeta | null; agents: SessionMeta[] } {
  const home = useWorkspace(ws, (s) => (s.entered ? s.home.root : null));
  // Agent states make shells agent-like, so both stores are read.
  useStore(agentStates);
  const agents = useStoreSelector(sessions.store, () => (home === null ? [] : sessions.agentSessionsOf(home)), shallowEqual);
  const chosen = useStoreSelector(sessions.store, (st) => (home === null ? undefined : st.selectedAgent[home]));
  const faced = agents.find((s) => s.id === chosen) ?? agents[0] ?? null;
  return { home, faced, agents };
}

function Head({ ws, sessions }: { ws: Workspace; sessions: TerminalSessions }) {
  const a = useAvailability();
  const { faced, agents } = useFaced(ws, sessions);
  const record = useAgentState(faced?.id ?? null);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);
  if (!faced) {
    const env = environment(a);
    const key = env === "missingCli" ? "agent.status.missingCli" : env === "missingAgent" ? "agent.status.missingAgent" : "agent.status.noSession";
    return <div className="tw-sidebar-title truncate px-2 text-xs font-semibold text-neutral-500">{translate(key)}</div>;
  }
  const tip = sessionTooltip(faced.fullName, record);
  const open = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const list = agentList(availability.get());
    // Before the first probe the list is empty; the profile a launch would choose is offered alone.
    if (list.length === 0) {
      const p = sessions.chooseProfile({});
      if (p && p.id !== "shell") list.push({ profile: p, isDefault: true, lastUsed: false, disabled: !p.installed });
    }
    const launch: MenuEntry[] = list.map((c, i) => ({
      id: "agent.launch",
      ctx: { value: c.profile.id, consent: true },
      label: translate(i === 0 ? "agent.launchAnother" : "agent.launchOther", { name: c.profile.name }),
      icon: <AgentMark profile={c.profile.id} dim={!c.profile.installed} />,
      trailing: setupStep(c.profile) ? translate("agent.setup.tag") : undefined,
    }));
    const rows = menuItemsFor([
      [{ id: "terminal.revealSession", ctx: { session: faced.id }, label: translate("agent.showInTerminal", { name: faced.name }) }],
      agents.map((s) => {
        const r = agentStates.get().records.get(s.id) ?? null;
        return {
          id: "terminal.select",
          ctx: { session: s.id },
          label: s.name,
          icon: <SessionIcon profile={s.profile} state={r?.state ?? null} />,
          trailing: r ? stateLabel(r) : undefined,
          active: s.id === faced.id,
        };
      }),
      launch,
    ]);
    setMenu({ x: r.left, y: r.bottom, rows });
  };
  return (
    <>
      <button
        type="button"
        className="tw-sidebar-picker flex min-w-0 max-w-full items-center gap-1 rounded px-1.5 py-0.5 text-xs hover:bg-neutral-100 dark:hover:bg-neutral-800"
        aria-label={`${tip} — ${translate("agent.pickSession")}`}
        {...tipAttributes(tip)}
        onClick={open}
      >
        <SessionChip sessions={sessions} id={faced.id} />
        <ChevronDown size={12} className="shrink-0" />
      </button>
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </>
  );
}

function Launcher({ home, sessions }: { home: string; sessions: TerminalSessions }) {
  const a = useAvailability();
  const env = environment(a);
  const list = agentList(a);
  const [unfolded, setUnfolded] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const installed = list.filter((c) => c.profile.installed);
  let offered: AgentChoice[] = installed.length > 0 ? installed : list.slice(0, 1);
  if (offered.length === 0) {
    const p = sessions.chooseProfile({});
    if (p && p.id !== "shell") offered = [{ profile: p, isDefault: true, lastUsed: false, disabled: !p.installed }];
  }
  const choices: EmptyChoice[] = offered.map((c) => {
    const note = setupNote(c.profile);
    return {
      key: c.profile.id,
      label: c.profile.name,
      startLabel: translate("agent.launchDefault", { name: c.profile.name }),
      icon: <AgentMark profile={c.profile.id} dim={!c.profile.installed} />,
      tag: c.lastUsed ? translate("agent.lastUsed") : undefined,
      note: note ? translate(note, { name: c.profile.name }) : !c.profile.installed ? translate("agent.notInstalled") : undefined,
      shortNote: setupStep(c.profile) ? translate("agent.setup.tag") : undefined,
      command: { id: "agent.launch", ctx: { value: c.profile.id, consent: true } },
      disabled: env !== "ok" || !c.profile.installed,
    };
  });
  const withNotes = installed.filter((c) => setupNote(c.profile) !== null);
  const needing = installed.filter((c) => setupStep(c.profile) !== null);
  const missing = list.filter((c) => !c.profile.installed);
  const mixed = installed.length > 0 && missing.length > 0;
  // The summary where the panel has room; a narrow one explains the short tag instead.
  const secondary = (tier: EmptyTier) => env === "ok" && withNotes.length === 0 && !mixed ? null : (
    <div className="tw-launcher-notes mt-2 space-y-1 text-xs text-neutral-500">
      {env !== "ok" ? (
        <>
          <p>{translate(env === "missingCli" ? "agent.missingCli.hint" : "agent.missingAgent.hint")}</p>
          <button type="button" className="rounded border px-2 py-0.5" onClick={() => runCommand("app.openSettings")}>
            {translate("agent.openSettings")}
          </button>
        </>
      ) : (
        withNotes.length > 0 && (
          <>
            <p className="tw-setup-summary">{translate(tier === "full" ? "agent.setup.summary" : "agent.setup.tagExplain")}</p>
            {needing.length > 0 && (
              <button type="button" className="underline" onClick={() => setUnfolded(!unfolded)}>
                {translate(unfolded ? "agent.setup.hide" : "agent.setup.show")}
              </button>
            )}
            {unfolded && (
              <div className="tw-setup-steps space-y-2">
                <p>{translate("agent.setup.intro")}</p>
                {needing.map((c) => (
                  <div key={c.profile.id}>
                    <div className="flex items-center gap-2">
                      <span className="font-semibold">{c.profile.name}</span>
                      <button
                        type="button"
                        className="rounded border px-1.5"
                        onClick={() =>
                          navigator.clipboard.writeText(c.profile.setup!.commands.join("\n")).then(
                            () => setCopied(c.profile.id),
                            (e) => console.error("[twick] copy setup commands:", e),
                          )
                        }
                      >
                        {translate(copied === c.profile.id ? "agent.setup.copied" : "agent.setup.copy")}
                      </button>
                    </div>
                    {c.profile.setup!.commands.map((line, i) => (
                      <pre key={i} className="whitespace-pre-wrap break-all font-mono">
                        {line}
                      </pre>
                    ))}
                    <p>
                      {translate("agent.setup.undo")} <code className="break-all font-mono">{c.profile.setup!.undo}</code>
                    </p>
                  </div>
                ))}
                <p>{translate("agent.setup.diy")}</p>
              </div>
            )}
          </>
        )
      )}
      {env === "ok" && mixed && (
        <p>{translate("agent.notInstalledLine", { names: missing.map((c) => c.profile.name).join(" · ") })}</p>
      )}
    </div>
  );
  return (
    <PanelEmpty
      title={translate("agent.none")}
      hint={(tier) => (tier === "full" ? { text: `${translate("agent.launch.cwd")} ${home}`, keepEnd: true } : { text: translate("agent.pickIn", { dir: home }) })}
      choices={choices}
      choicesLabel={translate("agent.pick")}
      secondary={secondary}
    />
  );
}

function MessageView({ m, faced, model }: { m: Message; faced: SessionMeta; model: SidebarModel }) {
  const user = m.author === "user";
  const pending = m.delivery === "pending";
  return (
    <div
      className={`tw-message group border-l-2 pl-2 text-sm ${pending ? "border-dashed opacity-60" : ""}`}
      data-author={m.author}
      data-delivery={m.delivery}
      style={{ borderColor: user ? "var(--color-blue-600, #2563eb)" : AGENT_COLOUR }}
      onClick={(e) => {
        if (user || (e.target as Element).closest("button") || (window.getSelection()?.toString() ?? "") !== "") return;
        runCommand("terminal.revealSession", { session: faced.id });
      }}
    >
      <div className="tw-message-text break-words">
        <MessageText text={m.text} />
      </div>
      <div className="mt-0.5 flex items-center gap-2 text-[11px] text-neutral-500">
        {m.context && <span className="truncate">{contextLabel(m.context)}</span>}
        {user && <span className="tw-delivery">{translate(pending ? "agent.queued" : m.delivery === "undelivered" ? "agent.notDelivered" : "agent.sent")}</span>}
        {user && pending && (
          <button type="button" className="underline" {...tipAttributes(translate("agent.withdraw"))} aria-label={translate("agent.withdraw")} onClick={() => model.withdraw(faced.id, [m.id])}>
            ×
          </button>
        )}
        {!user && (
          <button type="button" className="tw-insert-reply hidden underline group-focus-within:inline group-hover:inline" onClick={() => runCommand("edit.insertAgentReply", { text: m.text })}>
            {translate("agent.insert")}
          </button>
        )}
      </div>
    </div>
  );
}

const NO_MESSAGES: readonly Message[] = [];

function Thread({ home, faced, model }: { home: string; faced: SessionMeta; model: SidebarModel }) {
  const thread = useStoreSelector(model.store, (s) => s.threads.get(faced.id) ?? NO_MESSAGES);
  const activity = useStoreSelector(model.store, (s) => s.activity.get(faced.id) ?? null);
  const noted = useStoreSelector(model.store, (s) => s.notedTransient.has(home));
  const record = useAgentState(faced.id);
  const [showNote] = useState(() => thread.length === 0 && !noted);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (showNote) model.noteShown(home);
  }, [showNote, home, model]);
  useLayoutEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [thread.length, faced.id]);
  return (
    <div className="tw-thread flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-2">
      {thread.length === 0 && showNote && <p className="tw-empty-thread text-xs text-neutral-500">{translate("agent.emptyThread")}</p>}
      {thread.map((m) => (
        <MessageView key={m.id} m={m} faced={faced} model={model} />
      ))}
      {record?.state === "busy" && activity && (
        <p className="tw-activity text-xs text-neutral-500">{activity.where ? translate("agent.busy", { where: activity.where }) : translate("agent.working")}</p>
      )}
      <div ref={end} />
    </div>
  );
}

function Composer({ ws, faced, model }: { ws: Workspace; faced: SessionMeta | null; model: SidebarModel }) {
  const [text, setText] = useState("");
  const [shown, setShown] = useState<MessageContext | null>(() => captureContext(ws));
  const dropped = useStoreSelector(model.store, (s) => s.contextDropped);
  const focusRequest = useStoreSelector(model.store, (s) => s.focusRequest);
  const docPath = useStoreSelector(ws.docs.store, (s) => s.path);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    setShown(captureContext(ws));
  }, [docPath, ws]);
  useEffect(() => {
    if (focusRequest === 0) return;
    setShown(captureContext(ws));
    box.current?.focus();
  }, [focusRequest, ws]);
  const send = () => {
    if (!faced || text.trim() === "") return;
    const t = text;
    setText("");
    void model.send(t, captureContext(ws), faced.id);
  };
  const label = contextLabel(shown);
  return (
    <div className="tw-composer shrink-0 border-t border-neutral-200 p-2 dark:border-neutral-700">
      <button
        type="button"
        className="tw-context-button mb-1 max-w-full truncate rounded px-1.5 text-[11px] text-neutral-500 aria-pressed:bg-neutral-100 disabled:opacity-50 dark:aria-pressed:bg-neutral-800"
        disabled={label === ""}
        aria-pressed={label !== "" && !dropped}
        {...tipAttributes(translate(dropped ? "agent.contextOff" : "agent.contextOn"))}
        onClick={() => (dropped ? model.restoreContext() : model.dropContext())}
      >
        {label === "" ? translate("agent.contextNone") : label}
      </button>
      <div className="flex items-end gap-1">
        <textarea
          ref={box}
          rows={2}
          className="tw-composer-input min-w-0 flex-1 resize-none rounded border border-neutral-300 bg-transparent px-2 py-1 text-sm dark:border-neutral-600"
          disabled={!faced}
          placeholder={translate(faced ? "agent.input.placeholder" : "agent.input.noSession")}
          value={text}
          onFocus={() => setShown(captureContext(ws))}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            // Enter while an input method composes belongs to the input method: neither sends nor breaks the line.
            if (e.nativeEvent.isComposing || e.keyCode === 229) return;
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            } else if (e.key === "Escape") {
              e.preventDefault();
              document.querySelector<HTMLElement>(".cm-content")?.focus();
            }
          }}
        />
        <button type="button" className="tw-send rounded bg-blue-600 px-2 py-1 text-xs text-white disabled:opacity-40" disabled={!faced || text.trim() === ""} onClick={send}>
          {translate("agent.send")}
        </button>
      </div>
    </div>
  );
}

function Body({ ws, sessions }: { ws: Workspace; sessions: TerminalSessions }) {
  const { model } = sidebarFor(ws);
  const { home, faced } = useFaced(ws, sessions);
  return (
    <div className="tw-agent-sidebar flex min-h-0 flex-1 flex-col">
      {home !== null && faced ? <Thread key={faced.id} home={home} faced={faced} model={model} /> : home !== null ? <Launcher home={home} sessions={sessions} /> : <div className="flex-1" />}
      <Composer ws={ws} faced={faced} model={model} />
    </div>
  );
}

export default function AgentSidebar({ ws, part }: PanelProps) {
  const sessions = sessionsFor(ws);
  return part === "head" ? <Head ws={ws} sessions={sessions} /> : <Body ws={ws} sessions={sessions} />;
}
