// Math in Markdown: its parser rules and rendering.

import type { Extension } from "@codemirror/state";
import type { MarkdownConfig } from "@lezer/markdown";
import { mathParser } from "./syntax";
import { mathRendering } from "./render";

export { ensureMath, renderMath } from "./converter";

/** Parser extensions for inline and display math. */
export const mathSyntax: MarkdownConfig[] = [mathParser];

/** Rendering of math in the live and reading modes. */
export function mathExtension(): Extension {
  return mathRendering();
}
