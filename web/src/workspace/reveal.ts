// Reveals of a heading asked for from outside (twick reveal, the agents' reveal tool). The heading
// is looked up in the live buffer once the editor shows its document; its line is scrolled to the
// top and flashed, and the waiting client gets exactly one answer through `reveal_complete`: when
// the document has been shown, when a newer reveal takes its place, when its document fails to
// open, or when another document replaces it before the editor has shown it.

import { EditorView } from "@codemirror/view";
import { call } from "../lib/native";
import { resolveLenient, sectionIndexOf } from "../lib/sections";
import { flashLine } from "../bridge/visuals";
import { activeEditor, type EditorHandle } from "../editor/handle";
import { editorShown } from "../editor/EditorHost";
import { normalizePath } from "../homes/paths";
import type { PendingReveal, Workspace } from "./workspaceStore";

/**
 * Scrolls the line of the heading that `heading` resolves to (a unique match, else the first
 * candidate of an ambiguous one) to the top of the view and flashes it. The cursor stays where it
 * is, and a heading that is not found leaves the view as it was. True when one was found.
 */
export function revealHeading(view: EditorView, heading: string): boolean {
  const doc = view.state.doc;
  const section = resolveLenient(sectionIndexOf(doc, () => doc.toString()), heading);
  if (!section) return false;
  view.dispatch({ effects: EditorView.scrollIntoView(section.from, { y: "start" }) });
  flashLine(view, section.from);
  return true;
}

function answer(revealId: number, found: boolean): void {
  void call("reveal_complete", { revealId, found }, { onError: "log" });
}

/** The editor, when it is attached and shows `path` (the active document). */
function editorShowing(ws: Workspace, path: string | null): EditorHandle | null {
  const ed = activeEditor();
  if (!ed || !ed.view.dom.isConnected || path === null) return null;
  if (ws.docs.state.path !== path || ed.docPath() !== path) return null;
  return ed;
}

/**
 * Reveals at once when the document is the active one and the editor shows it: the tab is pinned
 * and the client answered. False when the reveal has to wait for its document instead.
 */
export function revealIfShown(ws: Workspace, path: string, heading: string, revealId: number): boolean {
  const key = normalizePath(path);
  const ed = editorShowing(ws, key);
  if (!ed) return false;
  const found = revealHeading(ed.view, heading);
  ws.pinTab(key);
  answer(revealId, found);
  return true;
}

/** Makes a reveal wait for its document; the one waiting before it is answered as not found. */
export function holdReveal(ws: Workspace, path: string, heading: string, revealId: number): PendingReveal {
  dropReveal(ws);
  const pending: PendingReveal = { path: normalizePath(path), heading, revealId };
  ws.pendingReveal = pending;
  return pending;
}

/** Answers the waiting reveal (if it is `which`, or any when not given) as not found. */
export function dropReveal(ws: Workspace, which?: PendingReveal): void {
  const p = ws.pendingReveal;
  if (!p || (which !== undefined && p !== which)) return;
  ws.pendingReveal = null;
  answer(p.revealId, false);
}

/**
 * The open of a waiting reveal's document has finished: notes what it made active, so that the
 * reveal can tell its document being replaced from its document not being shown yet.
 */
export function revealOpened(ws: Workspace, pending: PendingReveal): void {
  if (ws.pendingReveal !== pending || ws.docs.state.path === null) return;
  pending.opened = { path: ws.docs.state.path, version: ws.docs.state.docVersion };
  // The editor may already show it (it showed the document before the open's last steps ran).
  settleSoon(ws);
}

/** Looks at the waiting reveal once the editor has finished applying what it shows now. */
function settleSoon(ws: Workspace): void {
  const pending = ws.pendingReveal;
  if (!pending) return;
  ws.scheduler.setTimeout(() => settle(ws, pending), 0);
}

function settle(ws: Workspace, pending: PendingReveal): void {
  if (ws.pendingReveal !== pending) return;
  const ed = activeEditor();
  if (!ed || !ed.view.dom.isConnected) return;
  const active = ws.docs.state.path;
  if (active !== null && (active === pending.path || active === pending.opened?.path)) {
    // Its document is the active one; the editor may still be on its way to showing it.
    if (!editorShowing(ws, active)) return;
    ws.pendingReveal = null;
    answer(pending.revealId, revealHeading(ed.view, pending.heading));
    return;
  }
  // Its document was opened, and another one (or none) took its place before the editor showed it.
  if (pending.opened && ws.docs.state.docVersion !== pending.opened.version) dropReveal(ws, pending);
}

/** Resolves the waiting reveal each time the editor has shown a document; returns the clean-up. */
export function resolveRevealsOnShow(ws: Workspace): () => void {
  return editorShown.subscribe(() => settleSoon(ws));
}
