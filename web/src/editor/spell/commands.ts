// `edit.spellReplace`: the spelling suggestions of the editor's context menu run it with the
// editor the misspelling is in, the position where it starts and the chosen word.

import type { EditorView } from "@codemirror/view";
import type { CommandContext } from "../../lib/commands";
import type { FeatureCommand } from "../../commands/catalogue";
import { translate } from "../../lib/i18n";
import { replaceMisspelling } from "./index";

function contextView(ctx: CommandContext): EditorView | null {
  const e = ctx.editor as EditorView | undefined;
  return e && typeof e === "object" && "state" in e && "dispatch" in e ? e : null;
}

export function spellCommands(): FeatureCommand[] {
  return [
    {
      id: "edit.spellReplace",
      when: (ctx) => contextView(ctx) !== null && typeof ctx.text === "string" && typeof ctx.pos === "number",
      disabledReason: (ctx) => (contextView(ctx)?.state.readOnly ? translate("cmd.disabled.readingMode") : null),
      run: (ctx) => {
        const view = contextView(ctx);
        if (!view || typeof ctx.text !== "string" || typeof ctx.pos !== "number") return;
        replaceMisspelling(view, ctx.pos, ctx.text);
      },
    },
  ];
}
