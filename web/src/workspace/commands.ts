// The commands of documents, homes and the editor modes (the tab commands live in ../tabs).

import { sessionsFor } from "../terminals/install";
import { openSearchPanel } from "@codemirror/search";
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { activeEditor, type EditorMode } from "../editor/handle";
import { hasAgentTurn, undoAgentEdit } from "../editor/agentEdits";
import { reportFailure } from "../lib/reportFailure";
import type { Workspace } from "./workspaceStore";

const MODES: EditorMode[] = ["live", "source", "reading"];

function ctxPath(ctx: CommandContext): string | undefined {
  return typeof ctx.path === "string" ? ctx.path : undefined;
}

function contextView(ctx: CommandContext): EditorView | null {
  return (ctx.editor as EditorView | undefined) ?? activeEditor()?.view ?? null;
}

/** The local date as four-digit year, month and day joined by "-". */
export function localDate(d: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function workspaceCommands(ws: Workspace): FeatureCommand[] {
  // An open document means a path: the empty editor has no mode to switch (reading would only make
  // it read-only).
  const hasDoc = () => ws.docs.state.path !== null;

  const modeCommands: FeatureCommand[] = MODES.map((mode) => ({
    id: `mode.${mode}`,
    when: hasDoc,
    run: () => ws.setActiveMode(mode),
  }));

  return [
    {
      id: "file.save",
      when: (ctx) => ctx.editor === undefined || ctx.editor === activeEditor()?.view,
      run: () => ws.docs.flush(),
    },
    ...modeCommands,
    {
      id: "mode.cycle",
      when: hasDoc,
      run: () => {
        const at = MODES.indexOf(ws.activeMode());
        ws.setActiveMode(at < 0 ? "live" : MODES[(at + 1) % MODES.length]);
      },
    },
    {
      id: "workspace.enter",
      when: (ctx) => ctxPath(ctx) !== undefined,
      run: async (ctx) => {
        try {
          if (!(await ws.enterHome(ctxPath(ctx)!))) {
            showNotice({ kind: "error", msg: translate("workspace.switchFailed") });
          }
        } catch (e) {
          reportFailure(e, "enter workspace");
        }
      },
    },
    {
      id: "workspace.remove",
      when: (ctx) => ctxPath(ctx) !== undefined,
      run: async (ctx) => {
        try {
          // The home's terminal sessions end first (asking when some run); declining keeps the home.
          if (!(await sessionsFor(ws).endHomeSessions(ctxPath(ctx)!))) return;
          await ws.removeHome(ctxPath(ctx)!);
        } catch (e) {
          reportFailure(e, "remove workspace");
        }
      },
    },
    {
      id: "workspace.openFolder",
      when: (ctx) => ctxPath(ctx) !== undefined,
      run: async (ctx) => {
        try {
          await ws.openFolder(ctxPath(ctx)!);
        } catch (e) {
          reportFailure(e, "open folder");
        }
      },
    },
    {
      id: "edit.undoAgentEdit",
      when: () => activeEditor() !== null,
      disabledReason: (ctx) => {
        const view = contextView(ctx);
        return view && hasAgentTurn(view) ? null : translate("cmd.disabled.noAgentEdit");
      },
      run: (ctx) => {
        const view = contextView(ctx);
        if (view) undoAgentEdit(view);
      },
    },
    {
      id: "edit.find",
      // The empty editor has nothing to find in.
      when: (ctx) => hasDoc() && contextView(ctx) !== null,
      run: (ctx) => {
        const view = contextView(ctx);
        if (view) openSearchPanel(view);
      },
    },
    {
      id: "edit.insertDate",
      when: (ctx) => contextView(ctx) !== null,
      disabledReason: (ctx) => (contextView(ctx)?.state.readOnly ? translate("cmd.disabled.readingMode") : null),
      run: (ctx) => {
        const view = contextView(ctx)!;
        const date = localDate();
        const sel = view.state.selection.main;
        view.dispatch({
          changes: { from: sel.from, to: sel.to, insert: date },
          selection: EditorSelection.cursor(sel.from + date.length),
          userEvent: "input",
        });
        view.focus();
      },
    },
  ];
}
