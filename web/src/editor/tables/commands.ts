// The table commands: `table.insert` and the twelve edits, each running the operation of the same
// name on the table around the single cursor. Gestures of the user's own: agents do not reach them.

import type { EditorView } from "@codemirror/view";
import type { CommandContext } from "../../lib/commands";
import type { FeatureCommand } from "../../commands/catalogue";
import { translate } from "../../lib/i18n";
import { activeEditor } from "../handle";
import { insertTable, runTableOpInSource, tableAround } from "./editing";
import { TABLE_OPS, type TableOp } from "./model";
import { cellEditorOf, runTableOpInCell } from "./cellEditor";

function contextView(ctx: CommandContext): EditorView | null {
  return (ctx.editor as EditorView | undefined) ?? activeEditor()?.view ?? null;
}

const readOnlyReason = (ctx: CommandContext) => (contextView(ctx)?.state.readOnly ? translate("cmd.disabled.readingMode") : null);

function inTable(ctx: CommandContext): boolean {
  const view = contextView(ctx);
  if (!view) return false;
  if (cellEditorOf(view.state)) return true;
  if (view.state.selection.ranges.length !== 1) return false;
  return tableAround(view.state, view.state.selection.main.head) !== null;
}

export function tableCommands(): FeatureCommand[] {
  const edit = (op: TableOp): FeatureCommand => ({
    id: `table.${op}`,
    when: inTable,
    disabledReason: readOnlyReason,
    run: (ctx) => {
      const view = contextView(ctx);
      if (!view || view.state.readOnly) return;
      if (!runTableOpInCell(view, op)) runTableOpInSource(view, op);
    },
  });
  return [
    {
      id: "table.insert",
      when: (ctx) => contextView(ctx) !== null,
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        if (view) insertTable(view);
      },
    },
    ...TABLE_OPS.map(edit),
  ];
}
