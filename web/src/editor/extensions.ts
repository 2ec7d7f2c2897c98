// The extension stack of a document editor, in its fixed order, with the reconfigurable slots:
// the configuration record, the light or dark appearance, the host slot (paste and drop) and the
// mode slot.

import { Compartment, EditorSelection, EditorState, Facet, Prec, Transaction, type Extension } from "@codemirror/state";
import {
  EditorView,
  drawSelection,
  dropCursor,
  highlightSpecialChars,
  keymap,
  type ViewUpdate,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import {
  foldKeymap,
  HighlightStyle,
  type TagStyle,
  ensureSyntaxTree,
  syntaxTree,
} from "@codemirror/language";
import { commonmarkLanguage, markdown } from "@codemirror/lang-markdown";
import { Autolink, Table, TaskList, type MarkdownConfig } from "@lezer/markdown";
import { languages } from "@codemirror/language-data";
import { tags as t } from "@lezer/highlight";
import type { Tree } from "@lezer/common";
import { editorKey } from "../lib/commands";
import type { DocText } from "../documents/documentStore";
import type { EditorMode } from "./handle";
import { agentEditExtension } from "./agentEdits";
import { viewHighlighting } from "./highlighting";
import { cursorAfterUndo } from "./undoCursor";
import { outlineFeed } from "./outlineFeed";
import { docDirOf, livePreview, livePreviewConfig, type LivePreviewConfig } from "./live";
import { strikethrough } from "./live/strikethrough";
import { blockFoldProps, foldingBase, foldingExtras } from "./live/folding";
import { cellEditing } from "./tables/cellEditor";
import { resolveImageRef } from "../lib/imageRefs";
import { isFar, parseAhead } from "./parseAhead";
import { findExtension } from "./find";
import { spellExtension } from "./spell";
import { structuralKeys } from "./keys";
import { frontMatterSyntax, propertyEditing } from "./frontmatter";
import { mathExtension, mathSyntax } from "./math";
import { linkCompletion, linkFollowing } from "./linkEditing";
import { lineBreakFilter } from "./pasteDrop";
import { languageFor } from "./longLines";

export interface HostCallbacks {
  onMoved?: () => void;
  /** After a text change: the whole text (read with toString() when needed), whether the user made it, the state's path. */
  onChange?: (text: DocText, byUser: boolean, statePath: string | null) => void;
  /** Paste and drop handling of the main editor (absent for a standalone editor). */
  hostExtension?: () => Extension;
  /** Maps an image reference to a loadable URL (default: the document-folder rule). */
  resolveImage?: (reference: string, docDir: string | null) => string | null;
  /** Opens a local file a followed link names (its absolute path); absent: local links open nothing. */
  openLink?: (path: string) => unknown;
  /** The folder whose files link completion offers (the home root); absent: the document's folder. */
  getFolder?: () => string | null;
}

export interface EditorConfig {
  docPath: string | null;
  mode: EditorMode;
  host: HostCallbacks;
}

/** The configuration record of an editor state. */
export const editorConfig = Facet.define<EditorConfig, EditorConfig>({
  combine: (values) => values[values.length - 1] ?? { docPath: null, mode: "live", host: {} },
});

export const configSlot = new Compartment();
export const appearanceSlot = new Compartment();
export const hostSlot = new Compartment();
export const modeSlot = new Compartment();
/** The Markdown language: its parser and the syntax tree it keeps in the state. */
export const languageSlot = new Compartment();

/** Code tokens inside fenced code, the same in every mode (colours in the page's style sheet). */
const codeTokenStyles: TagStyle[] = [
  { tag: [t.keyword, t.bool], color: "var(--tw-code-keyword)" },
  { tag: [t.string, t.regexp], color: "var(--tw-code-string)" },
  { tag: [t.number, t.escape], color: "var(--tw-code-number)" },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: "var(--tw-code-function)" },
  { tag: [t.typeName, t.className, t.namespace], color: "var(--tw-code-type)" },
  { tag: t.propertyName, color: "var(--tw-code-property)" },
  { tag: t.comment, color: "var(--tw-muted, #6b7280)", fontStyle: "italic" },
];

const sourceStyle = HighlightStyle.define([
  { tag: t.heading, fontWeight: "700", color: "var(--tw-primary, #2563eb)" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "700" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: t.monospace, fontFamily: "var(--tw-mono, ui-monospace, monospace)" },
  { tag: t.link, color: "var(--tw-link, #2563eb)" },
  { tag: t.url, color: "var(--tw-muted, #6b7280)" },
  { tag: t.quote, color: "var(--tw-quote, #6b7280)" },
  { tag: [t.processingInstruction, t.meta], color: "var(--tw-markup, #6b7280)" },
  ...codeTokenStyles,
]);

const renderedStyle = HighlightStyle.define([
  { tag: t.heading1, fontWeight: "700", fontSize: "1.8em", lineHeight: "1.3" },
  { tag: t.heading2, fontWeight: "700", fontSize: "1.5em", lineHeight: "1.3" },
  { tag: t.heading3, fontWeight: "700", fontSize: "1.25em" },
  { tag: t.heading4, fontWeight: "700", fontSize: "1em" },
  { tag: t.heading5, fontWeight: "700", fontSize: "0.9em" },
  { tag: t.heading6, fontWeight: "700", fontSize: "0.85em", color: "var(--tw-quote, #6b7280)" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "700" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: t.monospace, fontFamily: "var(--tw-mono, ui-monospace, monospace)" },
  { tag: t.link, color: "var(--tw-link, #2563eb)" },
  { tag: t.url, color: "var(--tw-muted, #6b7280)" },
  { tag: t.quote, color: "var(--tw-quote, #6b7280)" },
  { tag: [t.processingInstruction, t.meta], color: "var(--tw-markup, #6b7280)" },
  ...codeTokenStyles,
]);

const sourceHighlighting = viewHighlighting(sourceStyle);
const renderedHighlighting = viewHighlighting(renderedStyle);

/**
 * The Markdown dialect: CommonMark with the GitHub-flavoured tables, task lists, strikethrough and
 * autolinks, and tables folding to their first line.
 */
const gfm: MarkdownConfig[] = [
  Table,
  TaskList,
  strikethrough,
  Autolink,
  blockFoldProps,
  ...mathSyntax,
  ...frontMatterSyntax,
];

/** The live-preview configuration of a state, from its configuration record. */
function previewConfigOf(cfg: EditorConfig, revealOnSelection: boolean): LivePreviewConfig {
  const docDir = docDirOf(cfg.docPath);
  const resolve = cfg.host.resolveImage ?? resolveImageRef;
  return { revealOnSelection, docDir, resolveImage: (ref) => resolve(ref, docDir), openLink: cfg.host.openLink };
}

/** The live preview with or without the source coming back under the selection. */
function previewExtension(revealOnSelection: boolean): Extension {
  return [
    livePreviewConfig.compute([editorConfig], (s) => previewConfigOf(s.facet(editorConfig), revealOnSelection)),
    livePreview(),
    mathExtension(),
    linkFollowing(),
  ];
}

/** What each mode adds to the state. */
export function modeExtension(mode: EditorMode): Extension {
  if (mode === "source") return sourceHighlighting;
  if (mode === "live") return [renderedHighlighting, previewExtension(true)];
  return [
    previewExtension(false),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    EditorView.contentAttributes.of({ tabindex: "0" }),
    renderedHighlighting,
    // Enter changes nothing in reading mode and goes no further.
    Prec.highest(keymap.of([{ key: "Enter", run: () => true }])),
    EditorView.domEventHandlers({
      mousedown(_e, view) {
        if (!view.hasFocus) view.contentDOM.focus({ preventScroll: true });
        return false;
      },
    }),
  ];
}

const baseTheme = EditorView.theme({
  "&": { height: "100%", fontSize: "calc(16px * var(--tw-content-zoom, 1))" },
  ".cm-scroller": { fontFamily: "var(--tw-font, sans-serif)", lineHeight: "1.7" },
  // The text column: at most 41 rem at the zoom, centred, with its margins outside that width.
  ".cm-content": {
    boxSizing: "content-box",
    maxWidth: "calc(41rem * var(--tw-content-zoom, 1))",
    margin: "0 auto",
    padding: "2rem 2.5rem 40vh",
  },
  ".cm-cursor, .cm-dropCursor": { borderLeftWidth: "2px" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": {
    background: "color-mix(in srgb, var(--tw-primary, #2563eb) 22%, transparent)",
  },
  ".cm-searchMatch": { background: "color-mix(in srgb, var(--tw-primary, #2563eb) 18%, transparent)", outline: "none" },
  ".cm-searchMatch.cm-searchMatch-selected": { background: "color-mix(in srgb, var(--tw-primary, #2563eb) 42%, transparent)" },
  "&.cm-focused": { outline: "none" },
});

/**
 * The light or dark appearance: only the dark-theme flag, so that switching it or building a new
 * state adds no style rules to the page (each new rule set restyles the whole document).
 */
export function appearanceExtension(dark: boolean): Extension {
  return dark ? darkAppearance : lightAppearance;
}
const lightAppearance = EditorView.darkTheme.of(false);
const darkAppearance = EditorView.darkTheme.of(true);

/** Whether a tree reaches past the block around a line's end: to the document's end, or a top-level node starts after the line. */
function reachesPast(tree: Tree, lineEnd: number, docLen: number): boolean {
  if (tree.length >= docLen) return true;
  const last = tree.topNode.lastChild;
  return last !== null && last.from > lineEnd;
}

/**
 * Brings the syntax tree up to the block around a position: parse up to the end of its line, and
 * further in growing steps until the last top-level node starts after that line. A state whose
 * tree already reaches past that block is left as it is: the parse running in the background may
 * have gone further, but taking that up here would redraw the whole view's styling ahead of the
 * key that asked (the key's own transaction takes it up anyway).
 */
export function catchUpTree(view: EditorView, pos: number): void {
  const state = view.state;
  const docLen = state.doc.length;
  const lineEnd = state.doc.lineAt(Math.min(Math.max(pos, 0), docLen)).to;
  if (reachesPast(syntaxTree(state), lineEnd, docLen)) return;
  let target = lineEnd;
  let step = 1024;
  let tree = ensureSyntaxTree(state, target, 1e9);
  while (tree && !reachesPast(tree, lineEnd, docLen)) {
    if (target >= docLen) break;
    target = Math.min(docLen, lineEnd + step);
    step *= 2;
    tree = ensureSyntaxTree(state, target, 1e9);
  }
  if (tree && tree !== syntaxTree(view.state)) view.dispatch({});
}

function treeCatchUp(): Extension {
  return Prec.highest(
    EditorView.domEventHandlers({
      keydown(event, view) {
        if (event.isComposing || view.composing) return false;
        // Far beyond the tree (a long document shown near its end, its parse still going on in the
        // background), a typed character needs no tree; the keys and commands that read the
        // structure around the cursor bring it up themselves.
        const head = view.state.selection.main.head;
        if (!isFar(view, view.state.doc.lineAt(head).to)) catchUpTree(view, head);
        return false;
      },
    }),
  );
}

function updateListener(): Extension {
  return EditorView.updateListener.of((u: ViewUpdate) => {
    const cfg = u.state.facet(editorConfig);
    if (u.docChanged || u.selectionSet || u.viewportChanged || u.geometryChanged) cfg.host.onMoved?.();
    if (u.docChanged) {
      const byUser = u.transactions.some((tr) => tr.annotation(Transaction.userEvent) !== undefined);
      // The text itself, not a string of it: a long document is copied only when it is read.
      cfg.host.onChange?.(u.state.doc, byUser, cfg.docPath);
    }
  });
}

/** The host slot: the host's paste and drop handling, and link completion. */
function hostPieces(config: EditorConfig): Extension {
  return [config.host.hostExtension?.() ?? [], linkCompletion(config)];
}

export interface StackOptions {
  config: EditorConfig;
  dark: boolean;
  standalone?: boolean;
  /** The text the state starts with: one holding a line too long for the language is shown plain. */
  text?: string;
}

/** The whole stack, in order. Spelling, live-preview rendering and tables join it later. */
export function editorExtensions(opts: StackOptions): Extension[] {
  const { config } = opts;
  return [
    configSlot.of(editorConfig.of(config)),
    // Only LF ends a line, as in the section engines; a lone CR stays a character of its line.
    EditorState.lineSeparator.of("\n"),
    lineBreakFilter,
    history(),
    cursorAfterUndo(),
    agentEditExtension(),
    drawSelection(),
    dropCursor(),
    highlightSpecialChars(),
    highlightSelectionMatches(),
    findExtension(),
    EditorView.lineWrapping,
    languageSlot.of(opts.text === undefined ? markdownSupport() : languageFor(opts.text, markdownSupport())),
    foldingBase(),
    foldingExtras(),
    baseTheme,
    opts.standalone ? [] : spellExtension(),
    appearanceSlot.of(appearanceExtension(opts.dark)),
    opts.standalone ? [] : outlineFeed(),
    hostSlot.of(hostPieces(config)),
    cellEditing(),
    propertyEditing(),
    modeSlot.of(modeExtension(config.mode)),
    treeCatchUp(),
    parseAhead,
    structuralKeys(),
    keymap.of([
      { any: (view, event) => editorKey(view, event) },
      ...defaultKeymap,
      ...historyKeymap,
      ...searchKeymap,
      ...foldKeymap,
    ]),
    updateListener(),
  ];
}

let markdownLanguage: Extension | null = null;

/** The Markdown language with GFM and the fenced-code languages, made once and shared by every state. */
function markdownSupport(): Extension {
  return (markdownLanguage ??= markdown({ base: commonmarkLanguage, extensions: gfm, codeLanguages: languages, addKeymap: false }));
}

/**
 * The state a document keeps while it is not shown: the same text, selection, undo history, folds
 * and every other field, without the syntax tree and what the mode's rendering derived from it
 * (block widgets, math), which hold many times the text's own size in a long document. They come
 * back with `wakeParked`, as for a state built afresh: the visible part first, the rest in the
 * background.
 */
export function parkedForm(state: EditorState): EditorState {
  return state.update({ effects: [languageSlot.reconfigure([]), modeSlot.reconfigure([])] }).state;
}

/** A parked state with its language and its mode's rendering back (see `parkedForm`). */
export function wakeParked(state: EditorState): EditorState {
  const mode = state.facet(editorConfig).mode;
  return state.update({
    effects: [languageSlot.reconfigure(languageFor(state.doc, markdownSupport())), modeSlot.reconfigure(modeExtension(mode))],
  }).state;
}

/** Reconfigures the mode and host slots and the configuration record in one transaction. */
export function reconfigure(view: EditorView, config: EditorConfig): void {
  view.dispatch({
    effects: [
      configSlot.reconfigure(editorConfig.of(config)),
      hostSlot.reconfigure(hostPieces(config)),
      modeSlot.reconfigure(modeExtension(config.mode)),
    ],
  });
}

/** A fresh state for a text with a wished selection (clamped) and the stack. */
export function createEditorState(text: string, anchor: number, head: number, opts: StackOptions): EditorState {
  const len = text.length;
  const c = (n: number) => Math.max(0, Math.min(len, n));
  return EditorState.create({
    doc: text,
    selection: EditorSelection.single(c(anchor), c(head)),
    extensions: editorExtensions({ ...opts, text }),
  });
}
