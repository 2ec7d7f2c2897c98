// The one-line editors that sit inside a widget of the main editor (a table cell, a property
// field): their common set-up. Each keeps its text on one line by a filter of its own and writes
// it into the main document through its own `flush`, after every change outside a composition and
// when a composition ends; undo and redo act on the main editor's history.

import { EditorSelection, EditorState, Prec, type Extension } from "@codemirror/state";
import { EditorView, drawSelection, keymap, type KeyBinding } from "@codemirror/view";
import { redo, standardKeymap, undo } from "@codemirror/commands";
import { lineBreakFilter } from "./pasteDrop";

/** Where the caret goes in a small editor's text: null is the end, "all" selects everything. */
export type SmallCaret = "start" | "end" | "all" | number | null;

/** The selection a caret asks for, in a text of `len` characters. */
export function caretSelection(caret: SmallCaret, len: number): EditorSelection {
  if (caret === "all") return EditorSelection.single(0, len);
  if (caret === "start") return EditorSelection.single(0);
  if (typeof caret === "number") return EditorSelection.single(Math.max(0, Math.min(len, caret)));
  return EditorSelection.single(len);
}

/** A key of a small editor: its command runs only outside a composition. */
export interface SmallKey {
  key: string;
  run: () => boolean;
  preventDefault?: boolean;
}

export interface SmallEditorSpec {
  parent: HTMLElement;
  doc: string;
  caret: SmallCaret;
  /** The class of the editor's element. */
  className: string;
  /** The main editor: undo and redo act on its history. */
  main: EditorView;
  /** Writes the editor's text into the main document. */
  flush: () => void;
  /** The editor's own keys, above the standard ones. */
  keys: readonly SmallKey[];
  /** The editor's own extensions: its one-line rule, a language, attributes. */
  extensions: Extension;
}

// The main editor's own rules reach into the small one (its content padding, width and margins):
// these win by being more specific.
const smallTheme = EditorView.theme({
  "&.cm-editor": { background: "transparent", fontSize: "inherit", height: "auto" },
  "&.cm-editor.cm-focused": { outline: "none" },
  "&.cm-editor .cm-content": { padding: "0", margin: "0", maxWidth: "none", minHeight: "1em", fontFamily: "inherit" },
  "&.cm-editor .cm-line": { padding: "0" },
  "&.cm-editor .cm-scroller": { fontFamily: "inherit", lineHeight: "inherit", overflow: "visible" },
});

/** The key bindings of a small editor: undo and redo on the main history (after a flush), then its own. */
function smallKeys(spec: SmallEditorSpec): KeyBinding[] {
  const isMac = typeof navigator !== "undefined" && /^Mac/.test(navigator.platform);
  const history = (fn: typeof undo) => () => (spec.flush(), fn(spec.main), true);
  const keys: SmallKey[] = [
    { key: "Mod-z", run: history(undo), preventDefault: true },
    { key: "Mod-Shift-z", run: history(redo), preventDefault: true },
    ...(isMac ? [] : [{ key: "Ctrl-y", run: history(redo), preventDefault: true }]),
    ...spec.keys,
  ];
  // Keys pressed during a composition belong to the input method.
  return keys.map((k) => ({ key: k.key, run: (view) => (view.composing ? false : k.run()), preventDefault: k.preventDefault }));
}

/** A small editor in its parent, set up as every one of them is, with the text and caret it is given. */
export function createSmallEditor(spec: SmallEditorSpec): EditorView {
  return new EditorView({
    parent: spec.parent,
    doc: spec.doc,
    selection: caretSelection(spec.caret, spec.doc.length),
    extensions: [
      drawSelection(),
      EditorView.lineWrapping,
      smallTheme,
      EditorView.editorAttributes.of({ class: spec.className }),
      // Only LF ends a line: a lone CR in the text stays in it; pasted CR LF and lone CR arrive as
      // LF, which the editor's one-line rule then handles.
      EditorState.lineSeparator.of("\n"),
      lineBreakFilter,
      spec.extensions,
      Prec.highest(keymap.of(smallKeys(spec))),
      keymap.of(standardKeymap),
      EditorView.domEventHandlers({
        compositionend: () => {
          setTimeout(spec.flush, 0);
          return false;
        },
      }),
    ],
    dispatchTransactions: (trs, view) => {
      view.update(trs);
      if (trs.some((t) => t.docChanged) && !view.composing) spec.flush();
    },
  });
}
