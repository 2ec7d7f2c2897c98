// Find and replace: the search state with its panel at the top and literal matching.

import { search } from "@codemirror/search";
import type { Extension } from "@codemirror/state";

export function findExtension(): Extension {
  return search({ top: true, literal: true });
}
