// Spell checking of the writable modes.

import type { Extension } from "@codemirror/state";

/** Spell checking is not wired in yet: no marks. */
export function spellExtension(): Extension {
  return [];
}
