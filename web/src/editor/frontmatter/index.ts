// Front matter: its parser rule and the property editing.

import type { Extension } from "@codemirror/state";
import type { MarkdownConfig } from "@lezer/markdown";
import { frontmatterParser } from "./syntax";
import { propertiesView } from "./widget";

export { propertiesOf, type Properties, type Property } from "./model";

/** Parser extensions for the front-matter block. */
export const frontMatterSyntax: MarkdownConfig[] = [frontmatterParser];

/** Property editing of the front-matter block. */
export function propertyEditing(): Extension {
  return propertiesView();
}
