// The editor host: owns one editor view, shows the active document in it, and connects it to the
// document store, the tabs' positions and parked states, and the command registry.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { EditorSelection, type EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { perfMark } from "../lib/perf";
import { createStore } from "../lib/store";
import { menuItemsFor, runCommandAndWait, setEditorSync, type MenuRow } from "../lib/commands";
import { translate } from "../lib/i18n";
import type { Position } from "../homes/memory";
import { clampPosition } from "../tabs/positions";
import { setActiveEditor, activeEditor, type EditorHandle, type EditorMode } from "./handle";
import { appearanceExtension, appearanceSlot, catchUpTree, createEditorState, editorConfig, parkedForm, reconfigure, wakeParked, type HostCallbacks, type StackOptions } from "./extensions";
import { closeCellEditor } from "./tables/cellEditor";
import { putOutsideText } from "./agentEdits";
import { imagePathOf } from "../lib/imageRefs";
import { ContextMenu } from "../components/ContextMenu";
import type { DocText } from "../documents/documentStore";
import { parseVisible } from "./parseAhead";
import { editorViewAt, misspellingAt, spellSuggestions } from "./spell";

export const POSITION_DELAY_MS = 1000;

/** Emitted after the main editor has mounted or shown another document. */
export const editorShown = createStore(0);

/** What the host needs from the workspace: positions, parked states and the current home. */
export interface HostWorkspace {
  currentRoot(): string;
  positionFor(root: string, path: string): Position | null;
  recordPosition(root: string, path: string, pos: Position): void;
  park(path: string, parked: ParkedEditor): void;
  takeParked(path: string): ParkedEditor | undefined;
  takeLeaveMark(path: string): "park" | "close" | "delete";
  /** Whether the editor keeps its state when this path is shown after no document (the untitled buffer's note). */
  takeKeepMark?(path: string): boolean;
}

interface LeavingNote {
  path: string;
  state: EditorState;
  position: Position;
  scroll: ParkedEditor["scroll"];
  /** Set by the first scroll after the note was taken. */
  scrolled: boolean;
  /** Stops watching for that scroll. */
  drop(): void;
}

export interface ParkedEditor {
  state: EditorState;
  scroll: ReturnType<EditorView["scrollSnapshot"]>;
}

export interface EditorHostProps {
  initialDoc: string;
  /**
   * The document's text as it is now, read when a version is shown (instead of `initialDoc`, which
   * is only as fresh as the last render: a version waiting for an input-method composition to end
   * may have been edited meanwhile), and read only then (a long text is not copied on every render).
   */
  readDoc?: () => string;
  docVersion: number;
  mode?: EditorMode;
  docPath: string | null;
  initialCursor: "end" | "start";
  /** After every document change: the whole text (read with toString() when needed) and whether the user made it. */
  onChange: (text: DocText, byUser: boolean) => void;
  onReady?: (handle: EditorHandle) => void;
  standalone?: boolean;
  workspace?: HostWorkspace;
  /** Paste and drop handling (the host slot). */
  hostExtension?: HostCallbacks["hostExtension"];
  dark?: boolean;
}

function isDark(): boolean {
  return typeof document !== "undefined" && document.documentElement.classList.contains("dark");
}

function textInputFocused(): boolean {
  const el = document.activeElement;
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA");
}

/** The position of the shown document: selection and the first line at the top of the scroller. */
export function currentPosition(view: EditorView): Position {
  const sel = view.state.selection.main;
  const y = Math.max(0, view.scrollDOM.scrollTop - view.documentPadding.top);
  let top = 0;
  try {
    top = view.lineBlockAtHeight(y).from;
  } catch {
    top = 0;
  }
  return { anchor: sel.anchor, head: sel.head, top };
}

export function EditorHost(props: EditorHostProps) {
  const parent = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const shown = useRef<{ version: number; path: string | null; root: string; mode: EditorMode }>({
    version: -1,
    path: null,
    root: "",
    mode: props.mode ?? "live",
  });
  const focusWait = useRef<(() => void) | null>(null);
  const positionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);

  const docNow = () => latest.current.readDoc?.() ?? latest.current.initialDoc;

  const stackOptions = (path: string | null, mode: EditorMode): StackOptions => ({
    config: { docPath: path, mode, host: callbacks },
    dark: latest.current.dark ?? isDark(),
    standalone: latest.current.standalone,
  });

  /** Where the shown document stood when a switch away from it began (see `noteLeaving`). */
  const leavingNote = useRef<LeavingNote | null>(null);

  const dropLeavingNote = () => {
    leavingNote.current?.drop();
    leavingNote.current = null;
  };

  /** The position and scroll snapshot of the shown document, noted early when still valid. */
  const standing = (view: EditorView) => {
    const note = leavingNote.current;
    dropLeavingNote();
    if (note && note.state === view.state && note.path === shown.current.path && !note.scrolled) return note;
    return { position: currentPosition(view), scroll: view.scrollSnapshot() };
  };

  const record = (at?: Position) => {
    const view = viewRef.current;
    const ws = latest.current.workspace;
    const s = shown.current;
    if (!view || !ws || latest.current.standalone || s.path === null) return;
    ws.recordPosition(s.root, s.path, at ?? currentPosition(view));
  };

  const cancelPositionTimer = () => {
    if (positionTimer.current !== null) clearTimeout(positionTimer.current);
    positionTimer.current = null;
  };

  const callbacks: HostCallbacks = {
    onMoved: () => {
      if (latest.current.standalone) return;
      cancelPositionTimer();
      positionTimer.current = setTimeout(() => {
        positionTimer.current = null;
        record();
      }, POSITION_DELAY_MS);
    },
    onChange: (text, byUser, statePath) => {
      // A report from a state of another document (a parked one being restored) is dropped.
      if (!latest.current.standalone && statePath !== latest.current.docPath) return;
      latest.current.onChange(text, byUser);
    },
    hostExtension: () => latest.current.hostExtension?.() ?? [],
    // A followed link to a local file opens it as a tab, through the same command as everywhere.
    openLink: (path) => (latest.current.standalone ? undefined : runCommandAndWait("file.openPath", { path })),
    getFolder: () => latest.current.workspace?.currentRoot() || null,
  };

  /** A fresh state for the document, at its remembered position or at the start or end. */
  const freshState = (view: EditorView | null, text: string, path: string | null, mode: EditorMode) => {
    const ws = latest.current.workspace;
    const root = ws?.currentRoot() ?? "";
    const remembered = ws && path !== null ? ws.positionFor(root, path) : null;
    let anchor: number;
    let head: number;
    let scroll: { pos: number; y: "start" | "end" };
    if (remembered) {
      const p = clampPosition(remembered, text.length);
      anchor = p.anchor;
      head = p.head;
      scroll = { pos: p.top, y: "start" };
    } else if (latest.current.initialCursor === "start") {
      anchor = head = 0;
      scroll = { pos: 0, y: "start" };
    } else {
      anchor = head = text.length;
      scroll = { pos: text.length, y: "end" };
    }
    const state = createEditorState(text, anchor, head, stackOptions(path, mode));
    return { state, scroll, view };
  };

  const applyScroll = (view: EditorView, scroll: { pos: number; y: "start" | "end" }) => {
    view.dispatch({ effects: EditorView.scrollIntoView(scroll.pos, { y: scroll.y }) });
    // The first frame shows the text around this position styled.
    parseVisible(view, scroll.pos);
  };

  const focusEditor = (view: EditorView) => {
    if (!textInputFocused()) view.focus();
  };

  /**
   * Focuses the editor right after the frame that first shows its new content. Focusing costs a
   * few milliseconds whatever the document, and putting the selection into content that has never
   * been laid out forces a layout of it on the spot; neither needs to hold up the first frame. A
   * key pressed in between, while nothing has the focus, is handed to the editor.
   */
  const focusAfterFrame = (view: EditorView) => {
    focusWait.current?.();
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onKey = () => {
      const active = document.activeElement;
      if (active && active !== document.body) return;
      stop();
      focusEditor(view);
    };
    const stop = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      window.removeEventListener("keydown", onKey, true);
      if (focusWait.current === stop) focusWait.current = null;
    };
    window.addEventListener("keydown", onKey, true);
    frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        stop();
        if (view === viewRef.current && !view.hasFocus) focusEditor(view);
      }, 0);
    });
    focusWait.current = stop;
  };

  const finishShowing = (view: EditorView, version: number, path: string | null, mode: EditorMode, fresh: boolean) => {
    // A fresh state was built with this path and mode already, and a new version of the shown
    // document (a reload, or the empty buffer cleared again when a home without tabs is entered)
    // keeps them: reconfiguring would only rebuild the whole configuration for nothing.
    const current = view.state.facet(editorConfig);
    if (current.docPath !== path || current.mode !== mode) {
      reconfigure(view, { docPath: path, mode, host: callbacks });
    }
    const text = docNow();
    // A state just built from the text needs no comparison (a long document makes it costly).
    if (!fresh && view.state.doc.toString() !== text) putOutsideText(view, text);
    shown.current = { version, path, root: latest.current.workspace?.currentRoot() ?? "", mode };
    focusAfterFrame(view);
    if (!latest.current.standalone) editorShown.set(editorShown.get() + 1);
  };

  /** Shows a new document version (the store opened, reloaded or cleared a document). */
  const showVersion = () => {
    const view = viewRef.current;
    if (!view) return;
    const p = latest.current;
    if (p.docVersion === shown.current.version) return;
    const mode = p.mode ?? "live";
    const newPath = p.docPath;
    const ws = p.workspace;
    let fresh = false;
    // An open table cell editor writes its text and closes before another text is shown.
    closeCellEditor(view);
    if (newPath !== shown.current.path) {
      const leaving = shown.current.path;
      if (leaving === null && newPath !== null && ws?.takeKeepMark?.(newPath)) {
        // The text typed with no document open became this note: text, cursor and undo history stay.
        finishShowing(view, p.docVersion, newPath, mode, false);
        return;
      }
      if (leaving !== null && ws) {
        const mark = ws.takeLeaveMark(leaving);
        if (mark !== "delete") {
          const at = standing(view);
          record(at.position);
          if (mark === "park") ws.park(leaving, { state: parkedForm(view.state), scroll: at.scroll });
        }
      }
      dropLeavingNote();
      cancelPositionTimer();
      const parked = newPath !== null ? ws?.takeParked(newPath) : undefined;
      // The view would take the focus straight into the new state's content; it comes back after
      // the first frame instead (see focusAfterFrame).
      if (view.hasFocus) view.contentDOM.blur();
      // The scroller still stands where the left document was scrolled to. The new state would
      // first be measured and drawn around that height of its own text, and only then moved to its
      // place: a second round of drawing and measuring before its first frame.
      view.scrollDOM.scrollTop = 0;
      if (parked) {
        view.setState(wakeParked(parked.state));
        view.dispatch({ effects: appearanceSlot.reconfigure(appearanceExtension(p.dark ?? isDark())) });
        view.dispatch({ effects: parked.scroll });
        parseVisible(view, view.state.selection.main.head);
      } else {
        const built = freshState(view, docNow(), newPath, mode);
        view.setState(built.state);
        applyScroll(view, built.scroll);
        fresh = true;
      }
    }
    finishShowing(view, p.docVersion, newPath, mode, fresh);
  };

  // Mounting and unmounting.
  useEffect(() => {
    const p = latest.current;
    const mode = p.mode ?? "live";
    const fresh = freshState(null, docNow(), p.docPath, mode);
    const view = new EditorView({ state: fresh.state, parent: parent.current! });
    viewRef.current = view;
    applyScroll(view, fresh.scroll);
    shown.current = { version: p.docVersion, path: p.docPath, root: p.workspace?.currentRoot() ?? "", mode };
    perfMark("editor-ready");

    const handle: EditorHandle = {
      view,
      getDoc: () => view.state.doc.toString(),
      setDoc: (text) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }),
      mode: () => shown.current.mode,
      docPath: () => shown.current.path,
      setMode: (m) => {
        shown.current = { ...shown.current, mode: m };
        reconfigure(view, { docPath: shown.current.path, mode: m, host: callbacks });
      },
      setDocPath: (path) => {
        shown.current = { ...shown.current, path };
        reconfigure(view, { docPath: path, mode: shown.current.mode, host: callbacks });
      },
      syncAmbient: () => view.dispatch({ effects: appearanceSlot.reconfigure(appearanceExtension(isDark())) }),
      applyOutsideText: (text, options) => putOutsideText(view, text, options),
      composing: () => view.composing,
      noteLeaving: () => {
        const path = shown.current.path;
        if (path === null || p.standalone) return;
        dropLeavingNote();
        const onScroll = () => {
          note.scrolled = true;
        };
        const note: LeavingNote = {
          path,
          state: view.state,
          position: currentPosition(view),
          scroll: view.scrollSnapshot(),
          scrolled: false,
          drop: () => view.scrollDOM.removeEventListener("scroll", onScroll),
        };
        view.scrollDOM.addEventListener("scroll", onScroll, { passive: true });
        leavingNote.current = note;
      },
      destroy: () => view.destroy(),
    };

    const cleanups: (() => void)[] = [];
    if (!p.standalone) {
      setActiveEditor(handle);
      // Before the registry decides a command, the parse is brought up to the context editor's cursor.
      setEditorSync((ctx) => {
        const target = (ctx.editor as EditorView | undefined) ?? activeEditor()?.view;
        if (target && !target.composing) catchUpTree(target, target.state.selection.main.head);
      });
      cleanups.push(() => setEditorSync(() => {}));
      focusEditor(view);
      p.onReady?.(handle);
      editorShown.set(editorShown.get() + 1);
      const onBlur = () => record();
      window.addEventListener("blur", onBlur);
      window.addEventListener("pagehide", onBlur);
      cleanups.push(() => {
        window.removeEventListener("blur", onBlur);
        window.removeEventListener("pagehide", onBlur);
      });
      // The light or dark appearance follows the root element's class.
      const observer = new MutationObserver(() => handle.syncAmbient());
      observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
      cleanups.push(() => observer.disconnect());
    } else {
      p.onReady?.(handle);
    }

    return () => {
      for (const c of cleanups) c();
      focusWait.current?.();
      dropLeavingNote();
      cancelPositionTimer();
      if (!p.standalone) {
        record();
        if (activeEditor() === handle) setActiveEditor(null);
      }
      view.destroy();
      viewRef.current = null;
    };
    // The view lives from mount to unmount; later props are read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new document version: shown at once (before the browser paints the render that carried
  // it), or after an input-method composition has ended.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view || latest.current.standalone) return;
    if (props.docVersion === shown.current.version) return;
    if (!view.composing) {
      showVersion();
      return;
    }
    const onEnd = () => {
      setTimeout(() => {
        if (latest.current.docVersion !== shown.current.version) showVersion();
      }, 0);
    };
    view.contentDOM.addEventListener("compositionend", onEnd, { once: true });
    return () => view.contentDOM.removeEventListener("compositionend", onEnd);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.docVersion]);

  // A change of mode alone, or of path alone within the same version.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view || props.docVersion !== shown.current.version) return;
    const mode = props.mode ?? "live";
    if (mode === shown.current.mode && props.docPath === shown.current.path) return;
    shown.current = { ...shown.current, mode, path: props.docPath };
    reconfigure(view, { docPath: props.docPath, mode, host: callbacks });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.mode, props.docPath]);

  const onContextMenu = (event: React.MouseEvent) => {
    const view = viewRef.current;
    if (!view || props.standalone) return;
    event.preventDefault();
    const target = event.target as Element;
    const overImage = target instanceof HTMLImageElement;
    const at = { x: event.clientX, y: event.clientY };
    const pos = view.posAtCoords(at);
    let insideSelection = false;
    // The misspelled word under the pointer, in the editor under it (a table cell's, maybe).
    let miss: { view: EditorView; from: number; to: number } | null = null;
    if (pos !== null) {
      insideSelection = view.state.selection.ranges.some((r) => !r.empty && r.from <= pos && pos <= r.to);
      if (insideSelection) view.dispatch({ selection: view.state.selection });
      else {
        const under = editorViewAt(target, view);
        const underPos = under === view ? pos : under.posAtCoords(at);
        const range = underPos === null ? null : misspellingAt(under, underPos);
        if (range) miss = { view: under, ...range };
        if (!overImage && !(miss && miss.view !== view)) view.dispatch({ selection: EditorSelection.cursor(pos) });
      }
    }
    const ctx = { editor: view };
    // An image maps back from its loaded URL to its file.
    const imagePath = overImage ? imagePathOf((target as HTMLImageElement).src) : null;
    const open = (words: string[], spelled: typeof miss) => {
      const rows = menuItemsFor(
        [
          ...(imagePath !== null ? [[{ id: "viewer.open", ctx: { path: imagePath } }]] : []),
          spelled ? words.map((text) => ({ id: "edit.spellReplace", ctx: { editor: spelled.view, pos: spelled.from, text }, label: text })) : [],
          ["edit.cut", "edit.copyAsPlainText", "edit.copyAsMarkdown"],
          [
            insideSelection ? { id: "edit.insertLink", label: translate("menu.toLink") } : "edit.insertLink",
            "edit.find",
          ],
          ["edit.insertDate", "table.insert", "edit.insertAgentTask"],
        ],
        { ctx },
      );
      if (rows.length > 0) setMenu({ x: at.x, y: at.y, rows });
    };
    if (!miss) open([], null);
    else {
      const spelled = miss;
      void spellSuggestions(spelled.view, spelled).then((words) => {
        if (viewRef.current === view) open(words, spelled);
      });
    }
  };

  return (
    <div className="tw-editor-host relative h-full min-h-0" data-mode={props.mode ?? "live"} onContextMenu={onContextMenu}>
      <div ref={parent} className="h-full" />
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}
