// File operations: new notes, the untitled buffer, creating, renaming and deleting entries, and
// creating a note from a palette query. The disk work is the native side's; what is here is the
// order of steps around it and how tabs, the buffer, the viewer and positions follow an entry.

import { call, errorText } from "../lib/native";
import { showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { activeEditor } from "../editor/handle";
import { COMPOSITION_POLLS, COMPOSITION_POLL_MS } from "../documents/documentStore";
import { isInside, parentDir } from "../homes/paths";
import type { Workspace } from "../workspace/workspaceStore";
import { homeModel } from "./homeModel";
import { dateBase, isDotName, noteCandidates, noteName } from "./names";

export function joinPath(dir: string, name: string): string {
  return dir === "/" ? `/${name}` : `${dir}/${name}`;
}

/** A refused name, shown like a native failure: the error carries its text. */
export class NameError extends Error {}

/** The name of a new note in the current home's root: one lookup for all 100 candidates. */
export async function chooseNoteName(ws: Workspace): Promise<string> {
  const now = ws.scheduler.now();
  const base = ws.state.home.kind === "default" ? dateBase(new Date(now)) : "Untitled";
  const names = noteCandidates(base);
  const root = ws.state.home.root;
  const exists = await call<boolean[]>("paths_exist", { paths: names.map((n) => joinPath(root, n)) }, { onError: "throw" });
  const free = names.findIndex((_n, i) => !Array.isArray(exists) || exists[i] !== true);
  return free >= 0 ? names[free] : `${base} ${now}.md`;
}

export function refreshDir(ws: Workspace, dir: string): void {
  if (!ws.state.entered) return;
  void homeModel.refresh(ws.state.home.root, dir);
}

/**
 * A new note with a text: named, created, written, listed and opened pinned with its name field.
 * A text that could not be written stays in the opened note's buffer, unsaved, for autosave to
 * write again.
 */
export async function newNote(ws: Workspace, text = ""): Promise<string> {
  const root = ws.state.home.root;
  const path = joinPath(root, await chooseNoteName(ws));
  await call("create_note", { path }, { onError: "throw" });
  let unsaved: string | undefined;
  if (text !== "" && !(await ws.docs.saveText(path, text))) unsaved = text;
  refreshDir(ws, root);
  const saveError = ws.docs.state.saveError;
  if (await ws.openPath(path, { pin: true, text: unsaved })) {
    // The failed write's message stays on show over the opened note.
    if (unsaved !== undefined && saveError !== null) ws.docs.setSaveError(saveError);
    ws.requestRename(path);
  }
  return path;
}

/** The untitled buffer's note as created but not yet holding the text (reused by a retry). */
const untitledNotes = new WeakMap<Workspace, { root: string; path: string }>();
const untitledRuns = new WeakMap<Workspace, Promise<boolean>>();

/**
 * Gives the text typed into the empty editor a note of its own. A run already under way is
 * joined. True when the text now has its document; false (with the save error set) otherwise.
 */
export function untitledFlow(ws: Workspace): Promise<boolean> {
  const running = untitledRuns.get(ws);
  if (running) return running;
  const run = runUntitled(ws)
    .catch((e) => {
      ws.docs.setSaveError(errorText(e));
      return false;
    })
    .finally(() => untitledRuns.delete(ws));
  untitledRuns.set(ws, run);
  return run;
}

async function runUntitled(ws: Workspace): Promise<boolean> {
  if (!ws.docs.hasUntitledText()) return true;
  if (!ws.state.entered) throw new Error("no home is open to keep the text in");
  const root = ws.state.home.root;
  let note = untitledNotes.get(ws);
  if (!note || note.root !== root) {
    const path = joinPath(root, await chooseNoteName(ws));
    await call("create_note", { path }, { onError: "throw" });
    note = { root, path };
    untitledNotes.set(ws, note);
  }
  for (let i = 0; i < COMPOSITION_POLLS && activeEditor()?.composing(); i++) {
    await new Promise<void>((ok) => ws.scheduler.setTimeout(ok, COMPOSITION_POLL_MS));
  }
  const text = activeEditor()?.getDoc() ?? ws.docs.state.currentContent;
  if (!(await ws.docs.saveText(note.path, text))) return false;
  if (ws.docs.state.path !== null || ws.state.home.root !== root) return ws.docs.state.path !== null;
  const path = note.path;
  untitledNotes.delete(ws);
  ws.keepEditorFor = path;
  const now = activeEditor()?.getDoc() ?? ws.docs.state.currentContent;
  ws.addTab(path);
  ws.docs.adoptDisk(path, text, "open");
  if (now !== text) ws.docs.onEdit(now);
  refreshDir(ws, root);
  return true;
}

/** Creates a note or a folder in a folder; a note is opened. Failures are passed on. */
export async function createEntry(ws: Workspace, folder: string, name: string, kind: "note" | "folder"): Promise<string> {
  if (isDotName(name)) throw { code: "INVALID_NAME", params: { name } };
  const path = joinPath(folder, name);
  await call(kind === "note" ? "create_note" : "create_folder", { path }, { onError: "throw" });
  refreshDir(ws, folder);
  if (kind === "note") await ws.openPath(path);
  return path;
}

/** Gives an entry a new name within its folder; tabs, buffer, viewer and positions follow. */
export async function renameEntry(ws: Workspace, entry: { path: string; is_dir: boolean }, newName: string): Promise<string> {
  const old = entry.path;
  const active = ws.docs.state.path;
  const affected = active !== null && (active === old || (entry.is_dir && active.startsWith(old + "/")));
  if (affected) {
    await ws.docs.leaveOrRefuse();
    await call("unwatch_file", { path: active }, { onError: "ignore" });
  }
  let renamed: string;
  try {
    renamed = await call<string>("rename_path", { path: old, newName }, { onError: "throw" });
  } catch (e) {
    if (affected && ws.docs.state.path === active) await call("watch_file", { path: active }, { onError: "log" });
    throw e;
  }
  ws.remapPath(old, renamed);
  if (affected && active !== null) ws.docs.repath(renamed + active.slice(old.length));
  refreshDir(ws, parentDir(old));
  return renamed;
}

/** Deletes an entry (Trash first), closes what it held and takes its images off the viewer. */
export async function deleteEntry(ws: Workspace, entry: { path: string; isDir: boolean }): Promise<void> {
  await ws.deleteEntry(entry);
  const matches = (p: string) => p === entry.path || (entry.isDir && p.startsWith(entry.path + "/"));
  const gone = ws.state.viewer.images.filter(matches);
  if (gone.length > 0) ws.dropImages(gone);
  refreshDir(ws, parentDir(entry.path));
}

/**
 * A note from a palette query: "a/b/c" creates a/b/c.md under the folder (the native side makes
 * the folders). "." and ".." are refused, so the note stays inside the folder.
 */
export async function createFromQuery(ws: Workspace, folder: string, text: string): Promise<string | null> {
  const parts = text
    .split("/")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  if (parts.length === 0) return null;
  const bad = parts.find(isDotName);
  if (bad !== undefined) throw { code: "INVALID_NAME", params: { name: bad } };
  const name = noteName(parts[parts.length - 1]);
  const dir = parts.length > 1 ? joinPath(folder, parts.slice(0, -1).join("/")) : folder;
  const path = joinPath(dir, name);
  await call("create_note", { path }, { onError: "throw" });
  for (let d = dir; ; d = parentDir(d)) {
    refreshDir(ws, d);
    if (d === folder || !isInside(d, folder) || d === "/") break;
  }
  await ws.openPath(path, { pin: true });
  return path;
}

/** The daily note, opened pinned. */
export async function openTodayNote(ws: Workspace): Promise<void> {
  const fc = await call<{ path: string }>("open_scratch_note", undefined, { onError: "throw" });
  await ws.openPath(fc.path, { pin: true });
}

/** The welcome note, opened pinned with the cursor at the start. */
export async function openWelcome(ws: Workspace): Promise<void> {
  const fc = await call<{ path: string }>("open_welcome_note", undefined, { onError: "throw" });
  await ws.openPath(fc.path, { pin: true, initialCursor: "start" });
}

/** The text of a note created from the tray's text; a blank text says the clipboard held none. */
export async function newFromText(ws: Workspace, text: string): Promise<void> {
  if (text.trim() === "") showNotice({ kind: "info", msg: translate("notice.clipboardNoText") });
  await newNote(ws, text);
}
