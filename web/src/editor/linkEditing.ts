// Following links with a modified press, and completing link targets while typing.

import { EditorSelection, EditorState, Prec, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin, keymap } from "@codemirror/view";
import {
  acceptCompletion,
  autocompletion,
  completionStatus,
  startCompletion,
  type Completion,
  type CompletionContext,
  type CompletionResult,
} from "@codemirror/autocomplete";
import type { EditorConfig } from "./extensions";
import { platform } from "../lib/ipc";
import { fuzzyRank } from "../lib/fuzzy";
import { homeModel } from "../files/homeModel";
import { opensAs } from "../lib/opensAs";
import { linkTargetOf, sectionIndexOf } from "../lib/sections";
import { relativePath } from "./pasteDrop";
import { docDirOf } from "./live/config";
import { encodeLinkAnchor, encodeLinkPath, escapeLinkText, followLink, linkAt } from "./links";

// ---- following ----

/** Command on macOS, Control elsewhere. */
function linkModifier(e: MouseEvent): boolean {
  return platform === "macos" ? e.metaKey : e.ctrlKey;
}

/**
 * The link a press lands on: a rendered element carrying its target (links, URL chips, fallback
 * labels, links in table cells), else, on the text itself, the link, bare URL or autolink at the
 * pressed position. Inside a widget only the rendered element counts.
 */
export function pressedLink(view: EditorView, e: MouseEvent): string | null {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !view.contentDOM.contains(target)) return null;
  const rendered = target.closest("[data-tw-href]");
  if (rendered && view.contentDOM.contains(rendered)) return rendered.getAttribute("data-tw-href") || null;
  const widget = target.closest('[contenteditable="false"]');
  if (widget && view.contentDOM.contains(widget)) return null;
  const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
  if (pos === null) return null;
  // The character after the position, else (a press on the right half of a link's last
  // character gives the position after it) the one before.
  return linkAt(view.state, pos, 1) ?? linkAt(view.state, pos, -1);
}

/**
 * Following links in the live and reading modes: a press of the primary button with the link
 * modifier on a link opens it, and the press goes no further (no second cursor, no cell editor).
 */
export function linkFollowing(): Extension {
  return ViewPlugin.define((view) => {
    const onPress = (e: MouseEvent) => {
      if (e.button !== 0 || !linkModifier(e)) return;
      const url = pressedLink(view, e);
      if (url === null) return;
      e.preventDefault();
      e.stopPropagation();
      void followLink(view, url);
    };
    // Captured on the editor's outer element, before the text's and the widgets' own handlers.
    view.dom.addEventListener("mousedown", onPress, true);
    return {
      destroy() {
        view.dom.removeEventListener("mousedown", onPress, true);
      },
    };
  });
}

// ---- completion contexts ----

export type LinkContext =
  /** After "](": `from` is where the query starts; `image` when the link opened with "![". */
  | { kind: "file"; from: number; query: string; image: boolean }
  /** After "](#": the heading query. */
  | { kind: "heading"; from: number; query: string }
  /** After "[[" (or the full-width brackets): `from` is where the brackets start. */
  | { kind: "wiki"; from: number; query: string };

const TARGET = /\]\(([^)]*)$/;
const WIKI = /[[【]{2}([^[\]【】]*)$/;

/** The completion context of the text between the line start and the cursor, or null. */
export function linkContext(lineBefore: string, lineFrom: number): LinkContext | null {
  const t = TARGET.exec(lineBefore);
  if (t) {
    const query = t[1];
    const from = lineFrom + lineBefore.length - query.length;
    const head = lineBefore.slice(0, t.index + 1);
    const image = /!\[[^\]]*\]$/.test(head);
    if (query.startsWith("#")) return { kind: "heading", from: from + 1, query: query.slice(1) };
    if (query.includes("#")) return null;
    return { kind: "file", from, query, image };
  }
  const w = WIKI.exec(lineBefore);
  if (w) return { kind: "wiki", from: lineFrom + w.index, query: w[1] };
  return null;
}

function contextAt(state: EditorState, pos: number): LinkContext | null {
  const line = state.doc.lineAt(pos);
  return linkContext(line.text.slice(0, pos - line.from), line.from);
}

// ---- completion options ----

const baseOf = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const folderOf = (p: string) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");
const nameOf = (p: string) => baseOf(p).replace(/\.md$/i, "");

/** Where link completion finds its files and how it writes their paths. */
export interface CompletionPlace {
  /** The folder whose file list is offered. */
  folder: string;
  /** The document's folder, or null when the document has none (paths are then relative to `folder`). */
  docDir: string | null;
}

export function completionPlace(config: EditorConfig): CompletionPlace | null {
  const docDir = docDirOf(config.docPath);
  const folder = config.host.getFolder?.() || docDir;
  return folder ? { folder, docDir } : null;
}

/** The path a listed file (relative to the listed folder) is written with in a link of the document. */
export function linkPathFor(place: CompletionPlace, listed: string, image: boolean): string {
  const abs = place.folder === "/" ? `/${listed}` : `${place.folder}/${listed}`;
  const rel = place.docDir === null ? listed : relativePath(place.docDir, abs);
  return encodeLinkPath(rel, { image });
}

/** The text a link-target option writes over [from, to), and where the cursor then goes. */
export function applyTarget(state: EditorState, from: number, to: number, path: string, name: string | null) {
  const close = state.doc.sliceString(to, to + 1) === ")" ? "" : ")";
  const changes = [{ from, to, insert: path + close }];
  let shift = 0;
  if (name !== null && name !== "" && state.doc.sliceString(from - 3, from) === "[](") {
    const text = escapeLinkText(name);
    changes.unshift({ from: from - 2, to: from - 2, insert: text });
    shift = text.length;
  }
  return { changes, selection: EditorSelection.cursor(from + shift + path.length + 1) };
}

function fileOptions(files: readonly string[], cx: LinkContext, place: CompletionPlace): Completion[] {
  const image = cx.kind === "file" && cx.image;
  const pool = image ? files.filter((f) => opensAs(f) === "image") : files;
  return fuzzyRank(pool, cx.query, (f) => f).map((f) => {
    const path = linkPathFor(place, f, image);
    const folder = folderOf(f);
    return {
      label: baseOf(f),
      detail: folder || undefined,
      apply: (view: EditorView, _c: Completion, from: number, to: number) => {
        if (cx.kind === "wiki") {
          const insert = `[${escapeLinkText(nameOf(f))}](${path})`;
          view.dispatch({ changes: { from, to, insert }, selection: EditorSelection.cursor(from + insert.length), userEvent: "input.complete" });
        } else {
          view.dispatch({ ...applyTarget(view.state, from, to, path, nameOf(f)), userEvent: "input.complete" });
        }
      },
    };
  });
}

function headingOptions(state: EditorState, query: string): Completion[] {
  const doc = state.doc;
  const cursorLine = doc.lineAt(state.selection.main.head).number;
  const sections = sectionIndexOf(doc, () => doc.toString()).sections.filter(
    (s) => s.anchor !== null && doc.lineAt(s.from).number !== cursorLine,
  );
  return fuzzyRank(sections, query, (s) => s.text).map((s) => {
    const segment = encodeLinkAnchor(linkTargetOf(s.text));
    return {
      label: s.text,
      apply: (view: EditorView, _c: Completion, from: number, to: number) =>
        view.dispatch({ ...applyTarget(view.state, from, to, segment, null), userEvent: "input.complete" }),
    };
  });
}

/** The completion source of link targets and wiki links for an editor with this configuration. */
export function linkSource(config: EditorConfig, files: (folder: string) => Promise<readonly string[]> = listFiles) {
  return async (cc: CompletionContext): Promise<CompletionResult | null> => {
    const cx = contextAt(cc.state, cc.pos);
    if (!cx) return null;
    if (cx.kind === "heading") return { from: cx.from, to: cc.pos, options: headingOptions(cc.state, cx.query), filter: false };
    const place = completionPlace(config);
    if (!place) return null;
    let list: readonly string[];
    try {
      list = await files(place.folder);
    } catch (e) {
      console.error("[twick] link completion file list:", e);
      return null;
    }
    if (cc.aborted) return null;
    return { from: cx.from, to: cc.pos, options: fileOptions(list, cx, place), filter: false };
  };
}

async function listFiles(folder: string): Promise<readonly string[]> {
  return (await homeModel.files(folder)).files;
}

/** Opens the completion after an input that leaves the cursor right after an empty wiki query. */
const openAfterWikiBrackets = EditorView.updateListener.of((u) => {
  if (!u.docChanged || !u.transactions.some((tr) => tr.isUserEvent("input"))) return;
  const sel = u.state.selection.main;
  if (!sel.empty) return;
  const cx = contextAt(u.state, sel.head);
  if (cx?.kind !== "wiki" || cx.query !== "") return;
  if (completionStatus(u.state) !== null) return;
  const view = u.view;
  queueMicrotask(() => {
    if (completionStatus(view.state) === null) startCompletion(view);
  });
});

/** Link completion for a host with a folder. */
export function linkCompletion(config: EditorConfig): Extension {
  // One source for the configuration: the library tells running queries apart by their source.
  const data = [{ autocomplete: linkSource(config) }];
  return [
    autocompletion({ optionClass: () => "tw-state", icons: false }),
    EditorState.languageData.of(() => data),
    Prec.highest(keymap.of([{ key: "Tab", run: acceptCompletion }])),
    openAfterWikiBrackets,
  ];
}
