// The file tree panel: the home's folders level by level from the native home model, virtualised
// rows, opening, dragging, the name fields for new entries and renames, the delete confirmation,
// revealing a file and the context menus.

import { memo, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { observeElementRect, useVirtualizer, type Rect } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, FileImage, FileText } from "lucide-react";
import { menuItemsFor, runCommand, type MenuRow } from "../lib/commands";
import { translate } from "../lib/i18n";
import { opensAs } from "../lib/opensAs";
import { showNotice } from "../lib/notices";
import { errorText } from "../lib/native";
import { useDocumentFields } from "../documents/documentStore";
import { ContextMenu } from "../components/ContextMenu";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { InlineNameInput } from "../components/InlineNameInput";
import { PanelHostContext } from "../components/panelHost";
import { baseName, parentDir } from "../homes/paths";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import { HEAD_PX } from "../workspace/layout";
import { homeModel } from "./homeModel";
import { TreeListings, type TreeRow } from "./treeListings";
import type { DirEntry } from "./homeModel";
import { nameProblem, noteName, renameFileName } from "./names";
import { createEntry, deleteEntry, renameEntry } from "./ops";
import { entryMenu, rootMenu } from "./treeMenu";
import { FrameThrottle } from "./frameThrottle";

export const ROW_PX = 24;
export const FLASH_MS = 1600;

type Row =
  | { kind: "entry"; row: TreeRow }
  | { kind: "field"; folder: string; depth: number; entryKind: "note" | "folder" }
  | { kind: "space" };

/** Indentation of a row: 0.75 rem per level plus 0.5 rem. */
const indent = (depth: number) => `${0.75 * depth + 0.5}rem`;

// Icons are made once: a row that scrolls into view only builds its own elements.
const ICONS = {
  open: <ChevronDown size={14} className="shrink-0" />,
  closed: <ChevronRight size={14} className="shrink-0" />,
  image: <FileImage size={14} className="shrink-0 text-neutral-500" />,
  document: <FileText size={14} className="shrink-0 text-neutral-500" />,
};

interface EntryRowProps {
  entry: DirEntry;
  depth: number;
  top: number;
  open: boolean;
  current: boolean;
  flash: boolean;
  onMenu: (e: React.MouseEvent, path: string, isDir: boolean, isRoot: boolean) => void;
}

/** A file or folder row; drawn again only when what it shows changed. */
const EntryRow = memo(function EntryRow({ entry, depth, top, open, current, flash, onMenu }: EntryRowProps) {
  const dimmed = entry.name.startsWith(".");
  return (
    <div
      role="treeitem"
      aria-expanded={entry.is_dir ? open : undefined}
      aria-selected={current}
      data-path={entry.path}
      data-flash={flash ? "true" : undefined}
      draggable={!entry.is_dir}
      className={`tw-tree-row flex cursor-default select-none items-center gap-1 truncate pr-2 hover:bg-neutral-100 dark:hover:bg-neutral-800 ${
        current ? "bg-blue-500/15" : ""
      } ${flash ? "animate-pulse bg-yellow-300/40" : ""} ${dimmed ? "opacity-50" : ""}`}
      style={{ position: "absolute", top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${top}px)`, paddingLeft: indent(depth) }}
      title={entry.path}
      onClick={(e) => {
        if (entry.is_dir) runCommand("tree.toggleDir", { path: entry.path, isDir: true });
        else runCommand("file.openPath", { path: entry.path, pin: e.metaKey || e.ctrlKey });
      }}
      onAuxClick={(e) => {
        if (e.button === 1 && !entry.is_dir) runCommand("file.openPath", { path: entry.path, pin: true });
      }}
      onDoubleClick={() => {
        if (!entry.is_dir) runCommand("tab.pin", { path: entry.path });
      }}
      onContextMenu={(e) => onMenu(e, entry.path, entry.is_dir, false)}
      onDragStart={(e) => {
        e.dataTransfer.setData("application/x-twick-path", entry.path);
        e.dataTransfer.setData("text/plain", entry.path);
        e.dataTransfer.effectAllowed = "copy";
      }}
    >
      {entry.is_dir ? (open ? ICONS.open : ICONS.closed) : opensAs(entry.name) === "image" ? ICONS.image : ICONS.document}
      <span className="truncate">{entry.name}</span>
    </div>
  );
});

function TreeBody({ ws, root }: { ws: Workspace; root: string }) {
  const listings = useMemo(() => new TreeListings(homeModel, root, (dirs) => ws.forgetDirs(dirs)), [ws, root]);
  const expandedDirs = useWorkspace(ws, (s) => s.expandedDirs);
  const treeRequest = useWorkspace(ws, (s) => s.treeRequest);
  const revealTarget = useWorkspace(ws, (s) => s.revealTarget);
  const doc = useDocumentFields(["path"], ws.docs);
  const host = useContext(PanelHostContext);
  const scroller = useRef<HTMLDivElement>(null);
  const [field, setField] = useState<{ folder: string; kind: "note" | "folder" } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ path: string; isDir: boolean } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [frame, setFrame] = useState(0);
  // The body stays mounted from home to home (its scroller and the virtualiser's observers are
  // kept); what belonged to the previous home is dropped.
  const [shownRoot, setShownRoot] = useState(root);
  if (shownRoot !== root) {
    setShownRoot(root);
    setField(null);
    setRenaming(null);
    setConfirm(null);
    setMenu(null);
    setFlash(null);
  }
  // The listings version the rows were last built from.
  const builtVersion = useRef(-1);

  useEffect(() => {
    // Answers change the rows at most once per frame.
    const throttle = new FrameThrottle(
      () => setFrame((f) => f + 1),
      () => listings.version.get() !== builtVersion.current,
    );
    const stop = listings.version.subscribe(throttle.changed);
    listings.start();
    return () => {
      stop();
      throttle.dispose();
      listings.dispose();
    };
  }, [listings]);
  useEffect(() => {
    listings.setOpen(expandedDirs);
  }, [listings, expandedDirs]);

  // The folders leading to the active document open.
  useEffect(() => {
    if (doc.path !== null) ws.expandDirs(ws.foldersBetween(doc.path));
  }, [doc.path, ws]);

  // Requests from commands: a name field, a rename field or the delete confirmation.
  useEffect(() => {
    if (!treeRequest) return;
    ws.patch({ treeRequest: null });
    if (treeRequest.kind === "note" || treeRequest.kind === "folder") {
      setRenaming(null);
      setField({ folder: treeRequest.path, kind: treeRequest.kind });
    } else if (treeRequest.kind === "rename") {
      setField(null);
      setRenaming(treeRequest.path);
    } else if (treeRequest.kind === "delete") {
      setConfirm({ path: treeRequest.path, isDir: treeRequest.isDir });
    }
  }, [treeRequest, ws]);

  const rows = useMemo<Row[]>(() => {
    const expanded = new Set(expandedDirs);
    const out: Row[] = [];
    const entries = listings.rows(expanded);
    let fieldPlaced = field === null;
    if (field && field.folder === root) {
      out.push({ kind: "field", folder: root, depth: 0, entryKind: field.kind });
      fieldPlaced = true;
    }
    for (const r of entries) {
      out.push({ kind: "entry", row: r });
      if (field && !fieldPlaced && r.entry.path === field.folder && r.entry.is_dir && expanded.has(r.entry.path)) {
        out.push({ kind: "field", folder: field.folder, depth: r.depth + 1, entryKind: field.kind });
        fieldPlaced = true;
      }
    }
    out.push({ kind: "space" }, { kind: "space" });
    builtVersion.current = listings.version.get();
    return out;
    // Rebuilt when answers came (`frame`, at most once per frame), when folders open or close
    // and when a field opens or closes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [frame, field, listings, expandedDirs]);

  // The scroller's size as the resize observer reports it, and at once when the panel's host
  // gives the body a new height (entering a home resizes the stack in the same render).
  const rectReport = useRef<((rect: Rect) => void) | null>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_PX,
    overscan: 12,
    observeElementRect: (instance, cb) => {
      rectReport.current = cb;
      return observeElementRect(instance, cb);
    },
  });
  const bodyHeight = host?.bodyHeight;
  useLayoutEffect(() => {
    const rect = virtualizer.scrollRect;
    if (bodyHeight === undefined || rectReport.current === null || rect === null || rect.height === bodyHeight) return;
    rectReport.current({ width: rect.width, height: bodyHeight });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bodyHeight]);

  // The panel's natural height: its head and every row.
  const report = host?.reportHeight;
  useLayoutEffect(() => {
    report?.(HEAD_PX + rows.length * ROW_PX);
  }, [report, rows.length]);
  useLayoutEffect(() => () => report?.(null), [report]);

  // A new home's rows start at the top.
  useLayoutEffect(() => {
    if ((virtualizer.scrollOffset ?? 0) !== 0) virtualizer.scrollToOffset(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root]);

  const indexOf = (path: string) => rows.findIndex((r) => r.kind === "entry" && r.row.entry.path === path);

  // The active document's row is kept in view (nearest edge).
  useEffect(() => {
    if (doc.path === null) return;
    const i = indexOf(doc.path);
    if (i >= 0) virtualizer.scrollToIndex(i, { align: "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [doc.path, rows]);

  // A file to reveal: scrolled to, flashed (unless it is the active document), then cleared.
  useEffect(() => {
    if (revealTarget === null) return;
    const i = indexOf(revealTarget);
    if (i < 0) return;
    virtualizer.scrollToIndex(i, { align: "auto" });
    ws.patch({ revealTarget: null });
    if (revealTarget === ws.docs.state.path) return;
    setFlash(revealTarget);
    const t = setTimeout(() => setFlash((f) => (f === revealTarget ? null : f)), FLASH_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revealTarget, rows]);

  const siblings = (folder: string, except?: string) =>
    (listings.listings.get(folder) ?? []).map((e) => e.name).filter((n) => n !== except);

  const openMenu = useCallback((e: React.MouseEvent, path: string, isDir: boolean, isRoot: boolean) => {
    e.preventDefault();
    e.stopPropagation();
    const groups = isRoot ? rootMenu(path) : entryMenu(path, isDir);
    setMenu({ x: e.clientX, y: e.clientY, rows: menuItemsFor(groups, { source: "context-menu" }) });
  }, []);
  const expanded = useMemo(() => new Set(expandedDirs), [expandedDirs]);

  const activePath = doc.path;
  return (
    <div
      ref={scroller}
      className="tw-file-tree min-h-0 flex-1 overflow-y-auto text-sm"
      data-tw-tree={root}
      onContextMenu={(e) => openMenu(e, root, true, true)}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => {
          const r = rows[v.index];
          const style = { position: "absolute" as const, top: 0, left: 0, right: 0, height: ROW_PX, transform: `translateY(${v.start}px)` };
          if (r.kind === "space") return <div key={v.key} style={style} />;
          if (r.kind === "field") {
            return (
              <div key={`field:${r.folder}`} style={style} className="flex items-center pr-2">
                <InlineNameInput
                  variant="tree"
                  indentPx={(0.75 * r.depth + 0.5) * 16}
                  initial=""
                  validate={(name) =>
                    r.entryKind === "note"
                      ? nameProblem(noteName(name), siblings(r.folder), { creatingNote: true })
                      : nameProblem(name, siblings(r.folder))
                  }
                  submit={(name) => createEntry(ws, r.folder, r.entryKind === "note" ? noteName(name) : name, r.entryKind)}
                  onClose={() => setField(null)}
                />
              </div>
            );
          }
          const { entry, depth } = r.row;
          if (renaming === entry.path) {
            return (
              <div key={`rename:${entry.path}`} style={style} className="flex items-center pr-2">
                <InlineNameInput
                  variant="tree"
                  indentPx={(0.75 * depth + 0.5) * 16}
                  initial={entry.name}
                  validate={(name) => {
                    const final = entry.is_dir ? name : renameFileName(name, entry.name);
                    return nameProblem(final, siblings(parentDir(entry.path), entry.name), { own: entry.name });
                  }}
                  submit={async (name) => {
                    const final = entry.is_dir ? name : renameFileName(name, entry.name);
                    if (final !== entry.name) await renameEntry(ws, entry, final);
                  }}
                  onClose={() => setRenaming(null)}
                />
              </div>
            );
          }
          return (
            <EntryRow
              key={entry.path}
              entry={entry}
              depth={depth}
              top={v.start}
              open={entry.is_dir && expanded.has(entry.path)}
              current={entry.path === activePath}
              flash={flash === entry.path}
              onMenu={openMenu}
            />
          );
        })}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
      {confirm && (
        <ConfirmDialog
          destructive
          message={translate(confirm.isDir ? "sidebar.confirmDeleteFolder" : "sidebar.confirmDeleteFile", { name: baseName(confirm.path) })}
          confirmLabel={translate("sidebar.delete")}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const target = confirm;
            setConfirm(null);
            deleteEntry(ws, target).catch((e) => showNotice({ kind: "error", msg: errorText(e) }));
          }}
        />
      )}
    </div>
  );
}

export default function FileTree({ ws, part = "body" }: { ws: Workspace; part?: "head" | "body" }) {
  const root = useWorkspace(ws, (s) => (s.entered ? s.home.root : ""));
  if (part === "head" || root === "") return null;
  return <TreeBody ws={ws} root={root} />;
}
