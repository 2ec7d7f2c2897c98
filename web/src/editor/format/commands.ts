// The editing commands that write or copy Markdown: copying as plain text or as source, cutting,
// link, @agent task and callout insertion, and the four mark toggles.

import { startCompletion } from "@codemirror/autocomplete";
import type { TransactionSpec } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { AGENT, type Command, type CommandContext } from "../../lib/commands";
import { translate, type TranslationKey } from "../../lib/i18n";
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

const MARK_COMMANDS: { kind: MarkKind; id: string; title: TranslationKey; key: string }[] = [
  { kind: "bold", id: "edit.bold", title: "sc.editor.bold", key: "mod+b" },
  { kind: "italic", id: "edit.italic", title: "sc.editor.italic", key: "mod+i" },
  { kind: "strikethrough", id: "edit.strikethrough", title: "sc.editor.strikethrough", key: "mod+shift+x" },
  { kind: "inlineCode", id: "edit.inlineCode", title: "sc.editor.code", key: "mod+e" },
];

/** The copy commands, cut, link, @agent task and callout insertion (in the catalogue's order). */
export function formatCommands(): Command[] {
  return [
    {
      id: "edit.copyAsPlainText",
      agent: AGENT.gesture,
      title: () => translate("cmd.copyAsPlainText"),
      group: "edit",
      keys: ["mod+shift+c"],
      when: hasEditor,
      disabledReason: selectionReason,
      copy: (ctx) => {
        const view = contextView(ctx);
        return view ? copyPlain(view) : null;
      },
    },
    {
      id: "edit.copyAsMarkdown",
      agent: AGENT.gesture,
      title: () => translate("cmd.copyAsMarkdown"),
      group: "edit",
      when: hasEditor,
      disabledReason: selectionReason,
      copy: (ctx) => {
        const view = contextView(ctx);
        return view ? copyMarkdown(view) : null;
      },
    },
    {
      id: "edit.cut",
      agent: AGENT.gesture,
      title: () => translate("cmd.cut"),
      group: "edit",
      palette: false,
      when: hasEditor,
      disabledReason: (ctx) => readOnlyReason(ctx) ?? selectionReason(ctx),
      run: async (ctx) => {
        const view = contextView(ctx);
        if (view) await cutSelection(view);
      },
    },
    {
      id: "edit.insertLink",
      agent: AGENT.gesture,
      title: () => translate("cmd.insertLink"),
      group: "edit",
      keys: ["mod+k"],
      keyScope: "editor",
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
      agent: AGENT.userOnly,
      title: () => translate("cmd.insertAgentTask"),
      group: "edit",
      when: hasEditor,
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        apply(view, view && insertAgentTask(view.state));
      },
    },
    ...CALLOUT_TYPES.map(
      (type): Command => ({
        id: calloutId(type),
        agent: AGENT.gesture,
        title: () => translate(`cmd.${calloutId(type).slice("edit.".length)}` as TranslationKey),
        group: "edit",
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

/** The four mark toggles: editor keys, not in the palette; a read-only editor ignores them. */
export function markCommands(): Command[] {
  return MARK_COMMANDS.map(
    ({ kind, id, title, key }): Command => ({
      id,
      agent: AGENT.gesture,
      title: () => translate(title),
      group: "edit",
      palette: false,
      keys: [key],
      keyScope: "editor",
      when: hasEditor,
      run: (ctx) => {
        const view = contextView(ctx);
        apply(view, view && toggleMark(view.state, kind), false);
      },
    }),
  );
}
