// The handle of the main document editor. Only the editor host sets it; everything else (the
// document store, commands, the tab bar) reads the editor through it. Kept free of editor imports
// so that the stores can use it without loading the editor.

import type { EditorView } from "@codemirror/view";
import { createStore } from "../lib/store";

export type EditorMode = "live" | "source" | "reading";

export interface EditorHandle {
  view: EditorView;
  getDoc(): string;
  /** Replaces the whole text. */
  setDoc(text: string): void;
  mode(): EditorMode;
  docPath(): string | null;
  setMode(mode: EditorMode): void;
  setDocPath(path: string | null): void;
  /** Re-applies the current light or dark appearance. */
  syncAmbient(): void;
  /**
   * Puts a text into the editor as an outside edit (only the differing middle is replaced);
   * `ownTurn` makes it an agent turn of its own.
   */
  applyOutsideText(text: string, options?: { ownTurn?: boolean }): void;
  /** Whether an input-method composition is under way. */
  composing(): boolean;
  /**
   * Takes note of where the shown document stands, before a switch to another one changes the
   * page: reading it then costs nothing, while after the switch has changed the page it costs a
   * layout of the page. Used when the document is left, if nothing moved in between.
   */
  noteLeaving?(): void;
  destroy(): void;
}

const current = createStore<EditorHandle | null>(null);

export function activeEditor(): EditorHandle | null {
  return current.get();
}

export function setActiveEditor(handle: EditorHandle | null): void {
  current.set(handle);
}

export const activeEditorStore = current;
