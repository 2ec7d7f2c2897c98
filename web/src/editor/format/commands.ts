// The editing commands that write or copy Markdown: copying as plain text or as source, cutting,
// link, @agent task and callout insertion, and the four mark toggles.

import { startCompletion } from "@codemirror/autocomplete";
import type { TransactionSpec } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { CommandContext } from "../../lib/commands";
import type { FeatureCommand } from "../../commands/catalogue";
import { translate } from "../../lib/i18n";
import { activeEditor } from "../handle";
import { copyMarkdown, copyPlain, cutSelection } from "./copy";
import { CALLOUT_TYPES, insertAgentTask, insertCallout, insertLink, type CalloutType } from "./insert";
import { toggleMark, type MarkKind } from "./marks";
import { hasSelection } from "./ranges";

/** The editor of the context: ctx.editor, else the active editor. */
function contextView(ctx: CommandContext): EditorView | null {
  return (ctx.editor as EditorView | undefined) ?? activeEditor()?.view ?? null;
}

const hasEditor = (ctx: CommandContext) => contextView(ctx) !== null;
const readOnlyReason = (ctx: CommandContext) => (contextView(ctx)?.state.readOnly ? translate("cmd.disabled.readingMode") : null);
const selectionReason = (ctx: CommandContext) => {
  const view = contextView(ctx);
  return view && hasSelection(view.state) ? null : translate("cmd.disabled.needSelection");
};

function apply(view: EditorView | null, spec: TransactionSpec | null, focus = true): boolean {
  if (!view || !spec) return false;
  view.dispatch(spec);
  if (focus) view.focus();
  return true;
}

const calloutId = (t: CalloutType) => `edit.insertCallout${t[0].toUpperCase()}${t.slice(1)}`;

const MARK_COMMANDS: { kind: MarkKind; id: string }[] = [
  { kind: "bold", id: "edit.bold" },
  { kind: "italic", id: "edit.italic" },
  { kind: "strikethrough", id: "edit.strikethrough" },
  { kind: "inlineCode", id: "edit.inlineCode" },
];

/** The copy commands, cut, link, @agent task and callout insertion (in the catalogue's order). */
export function formatCommands(): FeatureCommand[] {
  return [
    {
      id: "edit.copyAsPlainText",
      when: hasEditor,
      disabledReason: selectionReason,
      copy: (ctx) => {
        const view = contextView(ctx);
        return view ? copyPlain(view) : null;
      },
    },
    {
      id: "edit.copyAsMarkdown",
      when: hasEditor,
      disabledReason: selectionReason,
      copy: (ctx) => {
        const view = contextView(ctx);
        return view ? copyMarkdown(view) : null;
      },
    },
    {
      id: "edit.cut",
      when: hasEditor,
      disabledReason: (ctx) => readOnlyReason(ctx) ?? selectionReason(ctx),
      run: async (ctx) => {
        const view = contextView(ctx);
        if (view) await cutSelection(view);
      },
    },
    {
      id: "edit.insertLink",
      when: hasEditor,
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        if (!view) return;
        view.focus();
        if (apply(view, insertLink(view.state), false)) startCompletion(view);
      },
    },
    {
      id: "edit.insertAgentTask",
      when: hasEditor,
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        apply(view, view && insertAgentTask(view.state));
      },
    },
    ...CALLOUT_TYPES.map(
      (type): FeatureCommand => ({
        id: calloutId(type),
        when: hasEditor,
        disabledReason: readOnlyReason,
        run: (ctx) => {
          const view = contextView(ctx);
          apply(view, view && insertCallout(view.state, type));
        },
      }),
    ),
  ];
}

/** The four mark toggles; a read-only editor ignores them. */
export function markCommands(): FeatureCommand[] {
  return MARK_COMMANDS.map(
    ({ kind, id }): FeatureCommand => ({
      id,
      when: hasEditor,
      run: (ctx) => {
        const view = contextView(ctx);
        apply(view, view && toggleMark(view.state, kind), false);
      },
    }),
  );
}
