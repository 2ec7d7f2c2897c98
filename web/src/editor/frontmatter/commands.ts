// The front-matter commands: `properties.add` (a gesture of the user's) and
// `skill.insertFrontmatter` (agents write the lines themselves).

import type { EditorView } from "@codemirror/view";
import type { CommandContext } from "../../lib/commands";
import type { FeatureCommand } from "../../commands/catalogue";
import { translate } from "../../lib/i18n";
import { activeEditor } from "../handle";
import { documentFrontMatter } from "./model";
import { addProperty, canAddProperty, insertSkillFrontmatter } from "./ops";

function contextView(ctx: CommandContext): EditorView | null {
  return (ctx.editor as EditorView | undefined) ?? activeEditor()?.view ?? null;
}

const readOnlyReason = (ctx: CommandContext) => (contextView(ctx)?.state.readOnly ? translate("cmd.disabled.readingMode") : null);

/** `hasDocument` tells whether a document is open. */
export function frontMatterCommands(hasDocument: () => boolean): FeatureCommand[] {
  return [
    {
      id: "properties.add",
      when: (ctx) => {
        const view = contextView(ctx);
        return hasDocument() && view !== null && canAddProperty(view.state);
      },
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        if (view) addProperty(view);
      },
    },
    {
      id: "skill.insertFrontmatter",
      when: (ctx) => {
        const view = contextView(ctx);
        return hasDocument() && view !== null && documentFrontMatter(view.state.doc) === null;
      },
      disabledReason: readOnlyReason,
      run: (ctx) => {
        const view = contextView(ctx);
        if (view) insertSkillFrontmatter(view);
      },
    },
  ];
}
