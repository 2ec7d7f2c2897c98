// The agent sidebar's wiring for the window: its model, the events it follows (agent messages,
// state changes, attention snapshots, the bridge's reading activity), the seen check and the
// command that inserts an agent's reply.

import type { CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { listen } from "../lib/ipc";
import { translate } from "../lib/i18n";
import { activeEditor } from "../editor/handle";
import { sectionAt, sectionIndex } from "../lib/sections";
import { refreshAgentProbes } from "../agents/availability";
import { onAgentStateChange } from "../agents/states";
import { terminalActivity } from "../bridge/activity";
import { sessionsFor } from "../terminals/install";
import { SidebarModel, type MessageContext } from "./state";
import { Attention } from "./attention";
import type { Workspace } from "../workspace/workspaceStore";
import type { EditorView } from "@codemirror/view";

export interface SidebarParts {
  model: SidebarModel;
  attention: Attention;
}

const bySpace = new WeakMap<Workspace, SidebarParts>();

const currentRoot = (ws: Workspace) => (ws.state.entered ? ws.state.home.root : null);

export function sidebarFor(ws: Workspace): SidebarParts {
  let p = bySpace.get(ws);
  if (!p) {
    p = { model: new SidebarModel(ws.scheduler), attention: new Attention(() => currentRoot(ws)) };
    bySpace.set(ws, p);
  }
  return p;
}

export function sidebarOpen(ws: Workspace): boolean {
  return ws.state.regions.right.open.includes("intercom");
}

/** The position the user is at: the document, the section under the cursor and the selected lines. */
export function captureContext(ws: Workspace): MessageContext | null {
  const editor = activeEditor();
  const path = ws.docs.state.path;
  if (!editor) return path ? { path } : null;
  const view = editor.view;
  const ctx: MessageContext = {};
  const docPath = editor.docPath() ?? path;
  if (docPath) ctx.path = docPath;
  const state = view.state;
  const sel = state.selection.main;
  const line = state.doc.lineAt(sel.head);
  try {
    const anchor = sectionAt(sectionIndex(state.doc.toString()), line.from)?.anchor;
    if (anchor) ctx.heading = anchor;
  } catch {
    // No heading.
  }
  if (!sel.empty) {
    ctx.fromLine = state.doc.lineAt(sel.from).number;
    ctx.toLine = state.doc.lineAt(sel.to).number;
  }
  return Object.keys(ctx).length === 0 ? null : ctx;
}

export function installSidebar(ws: Workspace): () => void {
  const { model, attention } = sidebarFor(ws);
  const sessions = sessionsFor(ws);
  const stops: (() => void)[] = [];
  let done = false;
  const follow = <T>(name: string, cb: (p: T) => void) =>
    void listen<T>(name, cb).then(
      (u) => (done ? u() : stops.push(u)),
      (e) => console.error(`[twick] listen ${name}:`, e),
    );

  const checkSeen = () => {
    const home = currentRoot(ws);
    const panelOpen = ws.state.regions.right.open.includes("terminal");
    attention.checkSeen({
      focused: typeof document !== "undefined" && document.hasFocus(),
      workspace: home,
      panelSession: panelOpen && home !== null ? (sessions.state.selected[home] ?? null) : null,
      facedTerminal: sidebarOpen(ws) ? (sessions.facedAgent(home)?.id ?? null) : null,
    });
  };

  // The workspace the sidebar faces, the lit home cleared on entering, probes on opening.
  let home = currentRoot(ws);
  let open = sidebarOpen(ws);
  model.setWorkspace(home);
  attention.entered(home);
  stops.push(
    ws.store.subscribe(() => {
      const now = currentRoot(ws);
      if (now !== home) {
        home = now;
        model.setWorkspace(now);
        attention.entered(now);
      }
      const o = sidebarOpen(ws);
      if (o !== open) {
        open = o;
        if (o) void refreshAgentProbes();
      }
      checkSeen();
    }),
  );

  stops.push(
    onAgentStateChange((terminal, state) => {
      if (state === "listening") void model.flushPending(terminal);
      else if (state === "exited") model.sessionExited(terminal);
    }),
  );

  // A session leaving the list takes its thread with it.
  let listed = new Set(sessions.state.sessions.map((s) => s.id));
  stops.push(
    sessions.store.subscribe(() => {
      const now = new Set(sessions.state.sessions.map((s) => s.id));
      for (const id of listed) if (!now.has(id)) model.sessionClosed(id);
      listed = now;
      checkSeen();
    }),
  );
  stops.push(model.store.subscribe(checkSeen));
  stops.push(attention.store.subscribe(checkSeen));

  // What the bridge saw an agent read becomes that terminal's activity note.
  let seenActivity = terminalActivity.get();
  stops.push(
    terminalActivity.subscribe(() => {
      const now = terminalActivity.get();
      for (const [t, a] of now) if (seenActivity.get(t) !== a) model.noteActivity(t, a.place);
      seenActivity = now;
    }),
  );

  follow<unknown>("tw:agent-message", (p) => {
    if (p === null || typeof p !== "object") return;
    const { text, terminal } = p as { text?: unknown; terminal?: unknown };
    if (typeof text !== "string" || typeof terminal !== "number" || !sessions.byId(terminal)) return;
    model.receive(text, terminal);
  });
  follow<unknown>("tw:session-attention", (p) => attention.apply(p));
  void attention.load();

  if (typeof window !== "undefined") {
    window.addEventListener("focus", checkSeen);
    stops.push(() => window.removeEventListener("focus", checkSeen));
  }

  return () => {
    done = true;
    for (const s of stops.reverse()) s();
  };
}

export function sidebarCommands(ws: Workspace): FeatureCommand[] {
  const view = (ctx: CommandContext) => (ctx.editor as EditorView | undefined) ?? activeEditor()?.view ?? null;
  const reply = (ctx: CommandContext): string | null => {
    if (typeof ctx.text === "string") return ctx.text;
    const faced = sessionsFor(ws).facedAgent(currentRoot(ws));
    return faced ? sidebarFor(ws).model.latestReply(faced.id) : null;
  };
  return [
    {
      id: "edit.insertAgentReply",
      when: (ctx) => view(ctx) !== null,
      disabledReason: (ctx) => {
        if (view(ctx)?.state.readOnly) return translate("cmd.disabled.readingMode");
        return reply(ctx) === null ? translate("cmd.disabled.noAgentReply") : null;
      },
      run: (ctx) => {
        const v = view(ctx);
        const text = reply(ctx);
        if (!v || text === null) return;
        const sel = v.state.selection.main;
        v.dispatch({
          changes: { from: sel.from, to: sel.to, insert: text },
          selection: { anchor: sel.from + text.length },
          userEvent: "input",
          scrollIntoView: true,
        });
        v.focus();
      },
    },
  ];
}
