// The active document: its text as on disk and as edited, autosave, the one ordered write queue,
// and the reconciliation of the buffer with changes other programs make to the file.

import { call, errorText } from "../lib/native";
import { listen } from "../lib/ipc";
import { useRef, useSyncExternalStore } from "react";
import { createStore, useStore, type Store } from "../lib/store";
import { oneShotTimer, realScheduler, type OneShot, type Scheduler } from "../lib/timers";
import { dismissNoticesAbout, docNoticeKey, moveNoticesAbout, showNotice } from "../lib/notices";
import { translate } from "../lib/i18n";
import { withPlatformKeys } from "../lib/commands";
import { activeEditor } from "../editor/handle";
import { decodeText, encodeText, type Eol } from "./codec";
import { mergeTexts } from "./merge";

export const AUTOSAVE_MS = 1500;
/**
 * However long edits keep coming (typing, or an agent writing again and again), an edit is saved at
 * most this long after the first edit that is not saved yet.
 */
export const AUTOSAVE_MAX_WAIT_MS = 5000;
export const EXTERNAL_DEBOUNCE_MS = 300;
/** Tries of one save whose guarded write found an outside change not brought in yet. */
const SAVE_ATTEMPTS = 5;
/** While an input method composes text in the editor, an outside change waits: checks and their spacing. */
export const COMPOSITION_POLL_MS = 25;
export const COMPOSITION_POLLS = 200;

export type OpenCursor = "end" | "start";
export type AdoptKind = "open" | "reload" | "baseline";

export interface DocState {
  path: string | null;
  savedContent: string;
  currentContent: string;
  eol: Eol;
  bom: boolean;
  dirty: boolean;
  lastSavedAt: number | null;
  saveError: string | null;
  docVersion: number;
  openCursor: OpenCursor;
}

/**
 * A document's whole text as the editor reports it after a change: the editor's own text
 * structure, read as one string only when something asks for it. Turning a long document into one
 * string costs a full copy, too much to pay on every keystroke; the buffer is read when it is
 * saved or compared, long after most keystrokes.
 */
export interface DocText {
  readonly length: number;
  toString(): string;
}

export interface FileContent {
  path: string;
  content: string;
}

export interface FileChanged {
  path: string;
  exists: boolean;
}

/** An editor's text turned into one string on first need; the states that carry it share it. */
class UnreadText {
  private value: string | null = null;
  constructor(private readonly text: DocText) {}
  read(): string {
    return (this.value ??= this.text.toString());
  }
  /** The string, when it has been read already. */
  peek(): string | null {
    return this.value;
  }
}

/** The unread text behind a state's `currentContent`. */
const unreadTexts = new WeakMap<DocState, UnreadText>();

/** A state whose `currentContent` is `text`, read only when the field is. */
function withText(fields: Omit<DocState, "currentContent">, text: string | UnreadText): DocState {
  if (typeof text === "string") return { ...fields, currentContent: text };
  const state = { ...fields } as DocState;
  Object.defineProperty(state, "currentContent", { enumerable: true, get: () => text.read() });
  unreadTexts.set(state, text);
  return state;
}

/** The fields of a state other than its text, read without reading the text. */
function fieldsOf(s: DocState): Omit<DocState, "currentContent"> {
  return {
    path: s.path,
    savedContent: s.savedContent,
    eol: s.eol,
    bom: s.bom,
    dirty: s.dirty,
    lastSavedAt: s.lastSavedAt,
    saveError: s.saveError,
    docVersion: s.docVersion,
    openCursor: s.openCursor,
  };
}

const INITIAL: Omit<DocState, "docVersion"> = {
  path: null,
  savedContent: "",
  currentContent: "",
  eol: "\n",
  bom: false,
  dirty: false,
  lastSavedAt: null,
  saveError: null,
  openCursor: "end",
};

/**
 * Raised when the buffer holds edits that could not be saved and the user asked to leave the
 * document (switch to another one, close its tab, change homes). Leaving would drop those edits,
 * so the step is refused and the save error is shown instead.
 */
export class UnsavedChangesError extends Error {
  constructor(detail: string) {
    super(translate("app.saveFailed", { detail }));
    this.name = "UnsavedChangesError";
  }
}

/** The key of the notice that refuses leaving a document with unsaved, unsavable edits. */
export const SAVE_ERROR_NOTICE_KEY = "save-error";

type DmpModule = typeof import("diff-match-patch");
type Dmp = import("diff-match-patch");
let dmpLoad: Promise<Dmp> | null = null;

/** The merge library is loaded on first need only. */
function loadDiffMatchPatch(): Promise<Dmp> {
  if (!dmpLoad) {
    dmpLoad = import("diff-match-patch").then((m) => {
      const mod = m as unknown as DmpModule & { default?: DmpModule };
      const Ctor = (mod.default ?? mod) as unknown as new () => Dmp;
      return new Ctor();
    });
    dmpLoad.catch(() => {
      dmpLoad = null;
    });
  }
  return dmpLoad;
}

export class DocumentStore {
  readonly store: Store<DocState> = createStore<DocState>({ ...INITIAL, docVersion: 0 });
  private readonly autosave: OneShot;
  private readonly external: OneShot;
  /** The write queue: every document and attachment write is chained after the previous one. */
  private chain: Promise<unknown> = Promise.resolve();
  /** While above zero, edits do not start the autosave timer. */
  private autosavePaused = 0;
  /** When the pending autosave must fire at the latest (set by the edit that armed it first). */
  private autosaveLatest = 0;
  /** The outside change being brought in, if any; saves wait for it. */
  private reconciling: Promise<void> | null = null;
  /** The last save's write and its bookkeeping; an outside change is read only after it. */
  private lastSave: Promise<void> = Promise.resolve();
  /**
   * Turns text typed while no document is active into a note (the file operations install it);
   * true when the text now has a document.
   */
  private untitledFlow: (() => Promise<boolean>) | null = null;

  constructor(private readonly scheduler: Scheduler = realScheduler) {
    this.autosave = oneShotTimer(scheduler);
    this.external = oneShotTimer(scheduler);
  }

  get state(): DocState {
    return this.store.get();
  }

  /** Replaces some fields; the text, unless given, is carried over without being read. */
  private patch(p: Partial<Omit<DocState, "currentContent">>, text?: string | DocText): void {
    const s = this.store.get();
    let next: string | UnreadText;
    if (text === undefined) {
      const unread = unreadTexts.get(s);
      next = unread ? (unread.peek() ?? unread) : s.currentContent;
    } else {
      next = typeof text === "string" ? text : new UnreadText(text);
    }
    this.store.set(withText({ ...fieldsOf(s), ...p }, next));
  }

  /** Runs a write after every earlier one has settled; a failure never stops the queue. */
  enqueueWrite<T>(write: () => Promise<T>): Promise<T> {
    const next = this.chain.then(write, write);
    this.chain = next.catch(() => undefined);
    return next;
  }

  /** Saves a text through the queue; false (with `saveError` set) when the write failed. */
  saveText(path: string, content: string): Promise<boolean> {
    return this.enqueueWrite(async () => (await this.writeText(path, content, false)) === "saved");
  }

  /**
   * One `write_file`. Guarded, the file is replaced only while it holds the version this page last
   * read or saved: "changed" (no error shown) when an outside change came first.
   */
  private async writeText(path: string, content: string, guard: boolean): Promise<"saved" | "changed" | "failed"> {
    try {
      await call("write_file", guard ? { path, content, guard } : { path, content }, { onError: "throw" });
      return "saved";
    } catch (e) {
      if (guard && typeof e === "object" && e !== null && (e as { code?: unknown }).code === "FILE_CHANGED") return "changed";
      this.patch({ saveError: errorText(e) });
      return "failed";
    }
  }

  /** Saves an image beside a document; the returned path is relative to the document, or null. */
  saveAttachment(docPath: string, bytes: Uint8Array, hint: string | null): Promise<string | null> {
    return this.enqueueWrite(async () => {
      try {
        const rel = await call<string>(
          "write_attachment",
          { docPath, bytes: Array.from(bytes), hint },
          { onError: "throw" },
        );
        return rel;
      } catch (e) {
        this.patch({ saveError: errorText(e) });
        return null;
      }
    });
  }

  async openFile(path: string, options: { initialCursor?: OpenCursor; text?: string } = {}): Promise<string> {
    for (;;) {
      // Re-reading the active document replaces its buffer just as leaving it would, so edits
      // that could not be saved refuse both.
      await this.leaveOrRefuse();
      const fc = await call<FileContent>("read_file", { path }, { onError: "throw" });
      const s = this.state;
      if (s.path === null || !s.dirty) return this.adoptDisk(fc.path, fc.content, "open", options)!;
      // Edits reached the buffer while the file was read: they are saved first, and the file is
      // read again (it may be the same document).
    }
  }

  /**
   * Saves the active document before it is left. When its edits cannot be saved, leaving is
   * refused with the save-error notice (the edits stay in the buffer) by throwing.
   */
  async leaveOrRefuse(): Promise<void> {
    if (!(await this.flushBeforeLeaving())) throw new UnsavedChangesError(this.state.saveError ?? "");
  }

  /** Flushes; false (after showing the save error) when unsaved edits would be lost by leaving. */
  async flushBeforeLeaving(): Promise<boolean> {
    await this.flush();
    const s = this.state;
    const untitledLeft = this.untitledFlow !== null && this.hasUntitledText();
    if ((s.path !== null && s.dirty && s.saveError !== null) || untitledLeft) {
      showNotice({
        kind: "error",
        msg: translate("app.saveFailed", { detail: s.saveError ?? "" }),
        key: SAVE_ERROR_NOTICE_KEY,
        about: s.path ?? undefined,
      });
      return false;
    }
    return true;
  }

  /**
   * Takes a file's text in. Opening with `text` puts that text in the buffer instead of the
   * file's, unsaved, so that autosave writes it (a note whose text could not be written).
   */
  adoptDisk(path: string, raw: string, kind: AdoptKind, options: { initialCursor?: OpenCursor; text?: string } = {}): string | null {
    const decoded = decodeText(raw);
    const s = this.state;
    if (kind === "open") {
      this.autosave.cancel();
      const prev = s.path;
      if (prev !== null && prev !== path) {
        void call("unwatch_file", { path: prev }, { onError: "ignore" });
        dismissNoticesAbout(prev);
      }
      if (prev !== path) {
        this.external.cancel();
        void call("watch_file", { path }, { onError: "log" });
      }
      this.store.set({
        path,
        savedContent: decoded.text,
        currentContent: decoded.text,
        eol: decoded.eol,
        bom: decoded.bom,
        dirty: false,
        lastSavedAt: null,
        saveError: null,
        openCursor: options.initialCursor ?? "end",
        docVersion: s.docVersion + 1,
      });
      if (options.text !== undefined && options.text !== decoded.text) {
        this.patch({ dirty: true }, options.text);
        this.armAutosave();
        return options.text;
      }
      return decoded.text;
    }
    if (s.path !== path) return null;
    if (kind === "reload") {
      this.patch(
        {
          savedContent: decoded.text,
          eol: decoded.eol,
          bom: decoded.bom,
          dirty: false,
        },
        decoded.text,
      );
    } else {
      this.patch({
        savedContent: decoded.text,
        eol: decoded.eol,
        bom: decoded.bom,
        dirty: s.currentContent !== decoded.text,
      });
    }
    return decoded.text;
  }

  /** The buffer's whole text after a change: a string, or the editor's text read only when needed. */
  onEdit(text: string | DocText): void {
    const s = this.state;
    if (typeof text === "string") {
      if (text !== s.currentContent || (text !== s.savedContent) !== s.dirty) {
        this.patch({ dirty: text !== s.savedContent }, text);
      }
    } else {
      // Texts of different lengths differ; only equal lengths need the text itself.
      if (text.length !== s.savedContent.length) this.patch({ dirty: true }, text);
      else {
        const whole = text.toString();
        this.patch({ dirty: whole !== s.savedContent }, whole);
      }
    }
    this.armAutosave();
  }

  /** Installs the flow that gives text typed with no document open a note of its own. */
  setUntitledFlow(flow: (() => Promise<boolean>) | null): void {
    this.untitledFlow = flow;
  }

  /** Whether the buffer holds text typed with no document open that no note holds yet. */
  hasUntitledText(): boolean {
    const s = this.state;
    return s.path === null && s.currentContent !== "";
  }

  /**
   * Saves the buffer now. Text typed with no document open is saved by running the untitled
   * flow to its end, so that nothing that replaces the buffer afterwards can drop it.
   */
  async flush(): Promise<void> {
    this.autosave.cancel();
    if (this.hasUntitledText() && this.untitledFlow) {
      await this.untitledFlow();
      if (this.state.path === null) return;
    }
    return this.save();
  }

  discard(): void {
    this.autosave.cancel();
    const s = this.state;
    this.patch({ savedContent: s.currentContent, dirty: false });
  }

  repath(newPath: string): void {
    const old = this.state.path;
    if (old === null || old === newPath) return;
    this.external.cancel();
    void call("unwatch_file", { path: old }, { onError: "ignore" });
    void call("watch_file", { path: newPath }, { onError: "log" });
    moveNoticesAbout(old, newPath);
    this.patch({ path: newPath });
  }

  clear(): void {
    this.autosave.cancel();
    this.external.cancel();
    const s = this.state;
    if (s.path !== null) {
      void call("unwatch_file", { path: s.path }, { onError: "ignore" });
      dismissNoticesAbout(s.path);
    }
    this.store.set({ ...INITIAL, docVersion: s.docVersion + 1 });
  }

  /** Shows a save failure that happened outside the buffer's own saves. */
  setSaveError(message: string): void {
    this.patch({ saveError: message });
  }

  /** Dismisses the save-error strip. */
  dismissSaveError(): void {
    this.patch({ saveError: null });
  }

  /** The save step of autosave and flush. */
  private async save(): Promise<void> {
    // A change made on disk so recently that its notification has not arrived yet makes the
    // guarded write refuse; it is brought in like any outside change and the save tried again.
    for (let attempt = 0; attempt < SAVE_ATTEMPTS; attempt++) {
      if ((await this.saveOnce()) !== "changed") return;
      const path = this.state.path;
      if (path === null) return;
      this.external.cancel();
      await this.reconcile(path);
    }
    // Still changing: the buffer stays unsaved and the next autosave tries again.
    if (this.state.dirty && !this.autosave.armed) this.armAutosave();
  }

  private async saveOnce(): Promise<"saved" | "changed" | "failed" | "idle"> {
    // Outside changes are brought in first: one being merged now, or one still waiting out its
    // debounce. Writing the buffer over them would lose them without a trace, and a save finishing
    // during a merge would leave the merge comparing against a text no longer on disk.
    for (;;) {
      if (this.reconciling) {
        await this.reconciling;
        continue;
      }
      const pending = this.state.path;
      if (pending !== null && this.external.armed) {
        this.external.cancel();
        await this.reconcile(pending);
        continue;
      }
      break;
    }
    const s = this.state;
    // A clean buffer equals what is on disk (`dirty` says so without reading a long text).
    if (s.path === null || !s.dirty) return "idle";
    const { path, currentContent, savedContent, eol, bom, docVersion } = s;
    if (currentContent === savedContent) return "idle";
    const done = this.write(path, currentContent, eol, bom, docVersion);
    this.lastSave = done.then(() => undefined);
    return done;
  }

  /** Writes a snapshot of the buffer and, when it succeeds, marks that snapshot saved. */
  private async write(
    path: string,
    text: string,
    eol: Eol,
    bom: boolean,
    docVersion: number,
  ): Promise<"saved" | "changed" | "failed"> {
    const content = encodeText(text, eol, bom);
    const result = await this.enqueueWrite(() => this.writeText(path, content, true));
    if (result !== "saved") return result;
    const now = this.state;
    // The completion belongs to the document version that was saved; a document opened or
    // cleared meanwhile keeps its own state.
    if (now.path !== path || now.docVersion !== docVersion) return "saved";
    const dirty = now.currentContent !== text;
    this.patch({
      savedContent: text,
      dirty,
      saveError: null,
      lastSavedAt: this.scheduler.now(),
    });
    // Edits made during the write normally left an autosave pending; but when the write outlasted
    // that autosave while the buffer matched the text saved before, nothing is pending any more.
    if (dirty && !this.autosave.armed) this.armAutosave();
    return "saved";
  }

  /**
   * Saves 1,500 ms after the latest edit, but no later than the maximum wait after the edit that
   * armed the timer first: a stream of edits closer together than the debounce still reaches the
   * disk.
   */
  private armAutosave(): void {
    if (this.autosavePaused > 0) return;
    const now = this.scheduler.now();
    if (!this.autosave.armed) this.autosaveLatest = now + AUTOSAVE_MAX_WAIT_MS;
    const delay = Math.max(0, Math.min(AUTOSAVE_MS, this.autosaveLatest - now));
    this.autosave.arm(delay, () => {
      void this.save();
    });
  }

  /**
   * Stops the autosave while the active file is being deleted, so that a save falling due during
   * the move does not write the file back. The returned function resumes it (re-arming it when
   * the buffer is still dirty); an explicit flush still saves meanwhile.
   */
  pauseAutosave(): () => void {
    this.autosave.cancel();
    this.autosavePaused++;
    let resumed = false;
    return () => {
      if (resumed) return;
      resumed = true;
      this.autosavePaused--;
      if (this.state.dirty) this.armAutosave();
    };
  }

  /** Resolves once every write asked for so far has settled. */
  writesSettled(): Promise<void> {
    return this.enqueueWrite(async () => undefined);
  }

  // ---- outside changes ----

  handleFileChanged(event: FileChanged): void {
    if (!event || typeof event.path !== "string") return;
    const path = event.path;
    if (path !== this.state.path) return;
    if (event.exists === false) {
      this.external.cancel();
      showNotice({
        kind: "info",
        msg: translate("sync.fileDeleted"),
        key: docNoticeKey(path),
        about: path,
        ttl: null,
      });
      return;
    }
    this.external.arm(EXTERNAL_DEBOUNCE_MS, () => {
      void this.reconcile(path);
    });
  }

  /**
   * Re-reads the active document after an outside change and brings the buffer in line. Runs one
   * at a time; saves wait until it is done.
   */
  reconcile(path: string): Promise<void> {
    const before = this.reconciling ?? Promise.resolve();
    const run: Promise<void> = before
      .then(() => this.bringIn(path))
      .catch((e: unknown) => console.error("[twick] outside change:", e))
      .finally(() => {
        if (this.reconciling === run) this.reconciling = null;
      });
    this.reconciling = run;
    return run;
  }

  private async bringIn(path: string): Promise<void> {
    if (path !== this.state.path) return;
    // A save under way changes both the file and the text it is compared with; it lands first.
    await this.lastSave;
    if (path !== this.state.path) return;
    const read = () =>
      call<FileContent | undefined>("read_file", { path }, { key: docNoticeKey(path), about: path }, undefined);
    let fc = await read();
    if (!fc || path !== this.state.path) return;
    // A program that rewrites a file in place empties it first and writes the new text a moment
    // later; an emptied file is read once more after a pause before it is believed, so that the
    // buffer does not take in that passing state (and agents' writes meanwhile are not refused).
    if (fc.content === "" && this.state.savedContent !== "") {
      await new Promise<void>((ok) => this.scheduler.setTimeout(ok, EXTERNAL_DEBOUNCE_MS));
      if (path !== this.state.path) return;
      fc = await read();
      if (!fc || path !== this.state.path) return;
    }
    const disk = decodeText(fc.content);
    // Text put into the editor in the middle of an input-method composition would break it; the
    // change waits for the composition to end, and the composed text then counts as an edit.
    await this.compositionEnded();
    if (path !== this.state.path) return;
    const s = this.state;
    if (disk.text === s.savedContent && disk.eol === s.eol && disk.bom === s.bom) return;

    if (!s.dirty || s.currentContent === disk.text) {
      if (this.adoptDisk(path, fc.content, "reload") === null) return;
      putIntoEditor(path, disk.text);
      return;
    }

    let dmp: Dmp;
    try {
      dmp = await loadDiffMatchPatch();
    } catch (e) {
      console.error("[twick] load merge library:", e);
      return;
    }
    const now = this.state;
    if (path !== now.path) return;
    // Both the buffer and the disk went on from the text last read or saved: changes of the two
    // that do not overlap are all kept, wherever they are and however long.
    const merged = mergeTexts(dmp, now.savedContent, now.currentContent, disk.text);
    if (merged !== null) {
      if (this.adoptDisk(path, fc.content, "baseline") === null) return;
      putIntoEditor(path, merged);
      this.onEdit(merged);
      return;
    }
    if (this.adoptDisk(path, fc.content, "reload") === null) return;
    showNotice({
      kind: "info",
      msg: withPlatformKeys(translate("sync.externalUpdate")),
      key: docNoticeKey(path),
      about: path,
      ttl: null,
      // The disk text enters the editor as an agent edit outside the undo history, so the
      // editor's own undo cannot bring the buffer's text back; the agent-edit undo can. It is a
      // turn of its own, so that undoing it restores the buffer exactly as it was, an agent's
      // earlier writes included.
      action: { label: translate("sync.restoreMine"), command: "edit.undoAgentEdit" },
    });
    putIntoEditor(path, disk.text, { ownTurn: true });
  }

  private async compositionEnded(): Promise<void> {
    for (let i = 0; i < COMPOSITION_POLLS && activeEditor()?.composing(); i++) {
      await new Promise<void>((ok) => this.scheduler.setTimeout(ok, COMPOSITION_POLL_MS));
    }
  }

  /** Listens to "tw:file-changed"; returns the function that stops listening. */
  listenExternalChanges(): () => void {
    let stop: (() => void) | undefined;
    let done = false;
    void listen<FileChanged>("tw:file-changed", (p) => this.handleFileChanged(p)).then(
      (u) => {
        if (done) u();
        else stop = u;
      },
      (e) => console.error("[twick] listen file changes:", e),
    );
    return () => {
      done = true;
      stop?.();
      this.external.cancel();
    };
  }
}

function putIntoEditor(path: string, text: string, options?: { ownTurn?: boolean }): void {
  const editor = activeEditor();
  if (editor && editor.docPath() === path) editor.applyOutsideText(text, options);
}

/** The page's one document store. */
export const documents = new DocumentStore();

/** The active document's state, for components. */
export function useDocumentStore(store: DocumentStore = documents): DocState {
  return useStore(store.store);
}

/**
 * Some fields of the active document, for components that must not re-render on every keystroke
 * (the text itself changes with each one). The result is kept while its fields are equal.
 */
export function useDocumentFields<K extends keyof DocState>(
  keys: readonly K[],
  store: DocumentStore = documents,
): Pick<DocState, K> {
  const cache = useRef<Pick<DocState, K> | null>(null);
  const read = () => {
    const s = store.state;
    const prev = cache.current;
    if (prev && keys.every((k) => Object.is(prev[k], s[k]))) return prev;
    const next = {} as Pick<DocState, K>;
    for (const k of keys) next[k] = s[k];
    cache.current = next;
    return next;
  };
  return useSyncExternalStore(store.store.subscribe, read, read);
}
