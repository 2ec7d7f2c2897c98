// The structural keys of the editor (high precedence).

import { Prec, type Extension } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { tableKeyHandler } from "../tables/editing";

export function structuralKeys(): Extension {
  return Prec.high(keymap.of([
    { key: "Tab", run: tableKeyHandler.tab },
    { key: "Shift-Tab", run: tableKeyHandler.shiftTab },
  ]));
}
