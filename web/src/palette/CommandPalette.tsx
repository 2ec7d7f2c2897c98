// The command palette's dialog: files of the home, recent files, commands, headings of the open
// document and typed paths. Every choice closes the palette and runs a registry command with the
// source "palette"; the palette itself changes nothing. The ranking is its own (the list
// component's filtering is off).

import { memo, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Command as List } from "cmdk";
import { FileImage, FileText, Folder } from "lucide-react";
import { commandState, firstKey, getCommand, keyLabel, listCommands, paletteKey, runCommand } from "../lib/commands";
import { call } from "../lib/native";
import { translate } from "../lib/i18n";
import { pushLayer } from "../lib/layers";
import { useStore } from "../lib/store";
import { fuzzyRank } from "../lib/fuzzy";
import { opensAs } from "../lib/opensAs";
import { AttentionDot } from "../sidebar/AttentionDot";
import { sidebarFor } from "../sidebar/install";
import type { Attention } from "../sidebar/attention";
import { homeModel, type FileIndex } from "../files/homeModel";
import { readRecent } from "../tabs/recent";
import { outlineItems } from "../editor/outlineFeed";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import { closePalette, paletteState } from "./store";
import { createName, expandPath, groupedByFirst, normalizeQuery, queryKind, topRanked } from "./query";

const CAP = 50;
const DIRECT = "__direct-path__";
const CREATE = "__create__";
const OTHER = "__open-other-folder__";
/** The list component scores each row on its own even with its filtering off; the palette ranks. */
const NO_SCORE = () => 1;

/** The kind of entry a row stands for, drawn as its icon. */
type RowIcon = "file" | "image" | "folder";

interface Row {
  value: string;
  label: string;
  icon?: RowIcon;
  /** A home whose attention dot shows before the row's icon. */
  home?: string;
  detail?: string;
  keys?: string;
  disabled?: boolean;
  indent?: number;
  heading?: string;
  choose?: () => void;
  remove?: () => void;
}

const GROUP_KEYS: Record<string, string> = {
  mode: "palette.groupMode",
  view: "palette.groupView",
  file: "palette.groupFile",
  workspace: "palette.groupWorkspace",
  edit: "palette.groupEdit",
  table: "palette.groupTable",
  help: "palette.groupHelp",
};

const base = (p: string) => p.slice(p.lastIndexOf("/") + 1);

const ICONS = { file: FileText, image: FileImage, folder: Folder } as const;

function RowIconView({ icon }: { icon: RowIcon }) {
  const Glyph = ICONS[icon];
  return <Glyph className="tw-palette-icon shrink-0 text-neutral-500" data-icon={icon} size={14} aria-hidden="true" />;
}
const dir = (p: string) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");

interface RowViewProps {
  row: Row;
  /** The row's place in the list, which its events are read back through. */
  index: number;
  /** The element id the input's active descendant names while the row is highlighted. */
  id: string;
  heading: string | undefined;
  selected: boolean;
  attention: Attention;
}

/** Whether two rows draw the same (their effects are read at the time of choosing). */
function sameRow(a: RowViewProps, b: RowViewProps): boolean {
  const x = a.row;
  const y = b.row;
  return (
    a.index === b.index &&
    a.id === b.id &&
    a.heading === b.heading &&
    a.selected === b.selected &&
    a.attention === b.attention &&
    x.value === y.value &&
    x.label === y.label &&
    x.detail === y.detail &&
    x.keys === y.keys &&
    x.disabled === y.disabled &&
    x.indent === y.indent &&
    x.icon === y.icon &&
    x.home === y.home &&
    !x.remove === !y.remove
  );
}

const ITEM = '[cmdk-item=""]';
/** The event the list sends to its highlighted row when return is pressed. */
const ROW_CHOICE = "cmdk-item-select";

/**
 * One row. It carries the list component's item attributes, so that the list's own keys (up,
 * down, home, end, return) walk and choose it, but none of an item's per-row state: the highlight
 * comes in as a prop and the list's pointer, click and choice events are handled once for all rows
 * (see `rowEvents`), so that a keystroke that changes the rows redraws only their elements.
 */
const RowView = memo(function RowView({ row: r, index, id, heading, selected, attention }: RowViewProps) {
  return (
    <div>
      {heading && <div className="tw-palette-heading px-3 pt-2 text-xs text-neutral-500">{heading}</div>}
      <div
        id={id}
        cmdk-item=""
        role="option"
        aria-disabled={!!r.disabled}
        aria-selected={selected}
        data-disabled={!!r.disabled}
        data-selected={selected}
        data-value={r.value}
        data-index={index}
        className="tw-palette-row flex cursor-default items-center gap-2 px-3 py-1 data-[disabled=true]:opacity-50 data-[selected=true]:bg-blue-50 dark:data-[selected=true]:bg-blue-900/40"
        style={r.indent ? { paddingLeft: r.indent } : undefined}
      >
        {r.home !== undefined && <AttentionDot attention={attention} home={r.home} />}
        {r.icon && <RowIconView icon={r.icon} />}
        <span className="min-w-0 flex-1 truncate">{r.label}</span>
        {r.detail && <span className="truncate text-xs text-neutral-400">{r.detail}</span>}
        {r.keys && <kbd className="text-xs text-neutral-400">{r.keys}</kbd>}
        {r.remove && (
          <button
            type="button"
            className="tw-palette-remove text-xs text-neutral-400 hover:text-red-600"
            title={translate("workspace.remove")}
            onMouseDown={(e) => e.preventDefault()}
          >
            ×
          </button>
        )}
      </div>
    </div>
  );
}, sameRow);

/** The enabled row element an event happened in, with its place in the list. */
function eventRow(target: EventTarget | null): { element: Element; index: number } | null {
  const element = target instanceof Element ? target.closest(ITEM) : null;
  if (!element || element.getAttribute("aria-disabled") === "true") return null;
  return { element, index: Number(element.getAttribute("data-index")) };
}

function choose(id: string, ctx: Record<string, unknown> = {}): void {
  closePalette();
  runCommand(id, ctx, { source: "palette" });
}

export default function CommandPalette({ ws }: { ws: Workspace }) {
  const { initialQuery, mode } = useStore(paletteState);
  const [input, setInput] = useState(normalizeQuery(initialQuery));
  const [query, setQuery] = useState(normalizeQuery(initialQuery));
  const composing = useRef(false);
  const root = ws.state.entered ? ws.state.home.root : "";
  const [index, setIndex] = useState<FileIndex>(() => homeModel.cachedFiles(root) ?? { files: [], truncated: false, version: 0 });
  const [recent, setRecent] = useState<string[]>([]);
  const [homeFolder, setHomeFolder] = useState<string | null>(null);
  const [pathState, setPathState] = useState<{ path: string | null; exists: boolean; dir: boolean }>({ path: null, exists: false, dir: false });
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: closePalette, element: box.current });
    field.current?.focus();
    return remove;
  }, []);

  useEffect(() => {
    let live = true;
    if (root !== "") {
      homeModel.files(root).then(
        (i) => live && setIndex(i),
        (e) => console.error("[twick] palette file list:", e),
      );
    }
    const list = readRecent(ws.kv).slice(0, 20);
    if (list.length > 0) {
      call<boolean[]>("paths_exist", { paths: list }, { onError: "log" }, []).then((exists) => {
        if (live && Array.isArray(exists)) setRecent(list.filter((_p, i) => exists[i] === true));
      });
    }
    call<string>("user_home_folder", undefined, { onError: "log" }, "").then((h) => {
      if (live && typeof h === "string" && h.startsWith("/")) setHomeFolder(h.replace(/\/+$/, ""));
    });
    return () => {
      live = false;
    };
  }, [root, ws]);

  const { kind, text } = queryKind(query, mode);
  const typedPath = kind === "path" ? expandPath(text, homeFolder) : null;

  useEffect(() => {
    let live = true;
    setPathState({ path: typedPath, exists: false, dir: false });
    if (typedPath === null) return;
    void Promise.all([
      call<boolean[]>("paths_exist", { paths: [typedPath] }, { onError: "ignore" }, []),
      call<boolean>("is_dir", { path: typedPath }, { onError: "ignore" }, false),
    ]).then(([exists, isDir]) => {
      if (live) setPathState({ path: typedPath, exists: Array.isArray(exists) && exists[0] === true, dir: isDir === true });
    });
    return () => {
      live = false;
    };
  }, [typedPath]);

  // Lower-cased once per list, not once per comparison.
  const lowerFiles = useMemo(() => index.files.map((f) => f.toLowerCase()), [index]);

  // The homes list changes while the palette is open (a home removed with its button).
  const listVersion = useWorkspace(ws, (s) => s.workspaceListVersion);
  const rows: Row[] = useMemo(() => {
    if (kind === "workspaces") {
      const homes = fuzzyRank(ws.listHomes(), text, (h) => `${h.name} ${h.path}`);
      return [
        ...homes.map((h) => ({
          value: h.path,
          label: h.name,
          detail: h.path,
          icon: "folder" as const,
          home: h.path,
          disabled: h.current,
          keys: h.current ? "✓" : undefined,
          choose: () => choose("workspace.enter", { path: h.path }),
          remove: h.current ? undefined : () => runCommand("workspace.remove", { path: h.path }, { source: "palette" }),
        })),
        { value: OTHER, label: translate("workspace.openOther"), choose: () => choose("workspace.openFolderPicker") },
      ];
    }
    if (kind === "commands") {
      const shown = listCommands().filter((c) => c.palette !== false && commandState(c).state !== "hidden");
      const ranked = text === "" ? groupedByFirst(shown) : fuzzyRank(shown, text, (c) => c.title());
      return ranked.map((c) => {
        const st = commandState(c);
        const key = firstKey(c.id);
        return {
          value: c.id,
          label: c.title(),
          heading: text === "" ? (GROUP_KEYS[c.group] ? translate(GROUP_KEYS[c.group]) : c.group) : undefined,
          disabled: st.state === "disabled",
          detail: st.state === "disabled" ? st.reason : undefined,
          keys: st.state === "enabled" && text !== "" && key ? keyLabel(key) : undefined,
          choose: () => choose(c.id),
        };
      });
    }
    if (kind === "outline") {
      const items = fuzzyRank([...outlineItems.get()], text, (h) => h.text);
      return items.map((h) => ({
        value: String(h.from),
        label: h.text,
        indent: 12 + 14 * (h.level - 1),
        choose: () => choose("outline.jump", { pos: h.from }),
      }));
    }
    if (kind === "path") {
      const ok = pathState.path === typedPath && pathState.exists && typedPath !== null;
      return [
        {
          value: DIRECT,
          label: text,
          icon: ok && pathState.dir ? ("folder" as const) : typedPath !== null && opensAs(typedPath) === "image" ? ("image" as const) : ("file" as const),
          disabled: !ok,
          detail: ok ? (pathState.dir ? translate("palette.openAsFolder") : undefined) : translate("palette.pathNotFound"),
          keys: ok ? "↵" : undefined,
          choose: () =>
            ok && (pathState.dir ? choose("workspace.openFolder", { path: typedPath }) : choose("file.openPath", { path: typedPath })),
        },
      ];
    }
    if (text === "") {
      return recent.slice(0, CAP).map((p) => ({
        value: p,
        label: base(p),
        detail: homeFolder && (p === homeFolder || p.startsWith(homeFolder + "/")) ? "~" + dir(p).slice(homeFolder.length) : dir(p),
        choose: () => choose("file.openPath", { path: p }),
      }));
    }
    const order = topRanked(lowerFiles, text, CAP);
    return order.map((i) => {
      const f = index.files[i];
      return {
        value: f,
        label: base(f),
        detail: dir(f),
        icon: opensAs(f) === "image" ? ("image" as const) : undefined,
        choose: () => choose("file.openPath", { path: `${root}/${f}` }),
      };
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- listVersion stands for ws.listHomes()
  }, [kind, text, recent, lowerFiles, index, root, homeFolder, pathState, typedPath, listVersion]);

  const createCtx = { path: root, text };
  const create = getCommand("file.createFromQuery");
  const showCreate =
    kind === "files" && text !== "" && rows.length === 0 && root !== "" && !!create && commandState(create, createCtx).state === "enabled";

  // The highlight goes back to the default choice whenever that changes. A highlight moved by the
  // user holds while the default it was moved under is still the default; it is read off while
  // rendering, so that a keystroke renders the rows and their highlight once.
  const defaultValue = rows.find((r) => !r.disabled)?.value ?? "";
  const defaults = useRef({ value: defaultValue, turn: 0 });
  if (defaults.current.value !== defaultValue) defaults.current = { value: defaultValue, turn: defaults.current.turn + 1 };
  const [moved, setMoved] = useState<{ value: string; turn: number } | null>(null);
  const value = moved !== null && moved.turn === defaults.current.turn ? moved.value : defaultValue;
  const setValue = (next: string) => {
    // The list names the first row again after every change of the query: nothing to render then.
    if (next === value) return;
    const turn = defaults.current.turn;
    setMoved((m) => (m !== null && m.value === next && m.turn === turn ? m : { value: next, turn }));
  };

  const setBoth = (next: string) => {
    const n = normalizeQuery(next);
    setInput(n);
    if (!composing.current) setQuery(n);
  };
  const switchKind = (prefix: "" | "@" | ">") => {
    const rest = /^[>@]/.test(input) ? input.slice(1) : input;
    setBoth(prefix + rest);
  };
  const activeChip = kind === "outline" ? "@" : kind === "commands" ? ">" : "";

  // The rows' elements change only with the rows and the highlight: typing that leaves them as
  // they are (a trailing blank, a composition) re-renders none of them, a row that shows the same
  // entry at the same place as before is not drawn again, and moving the highlight redraws the two
  // rows it leaves and reaches. A choice reads the row at its place when it is made.
  const rowsNow = useRef(rows);
  rowsNow.current = rows;
  const idPrefix = useId();
  const attention = sidebarFor(ws).attention;
  const rowElements = useMemo(() => {
    let lastHeading: string | undefined;
    return rows.map((r, i) => {
      const heading = r.heading !== lastHeading ? r.heading : undefined;
      lastHeading = r.heading;
      return (
        <RowView key={i} row={r} index={i} id={`${idPrefix}${i}`} heading={heading} selected={r.value === value} attention={attention} />
      );
    });
  }, [rows, value, attention, idPrefix]);

  // The input names the highlighted row as its active descendant, whichever way the highlight
  // moved (the list component names it only when it moved the highlight itself).
  useLayoutEffect(() => {
    const at = rows.findIndex((r) => r.value === value);
    if (at >= 0) field.current?.setAttribute("aria-activedescendant", `${idPrefix}${at}`);
    else field.current?.removeAttribute("aria-activedescendant");
  }, [rows, value, idPrefix]);

  // The list's choice of its highlighted row (return) comes as an event that does not bubble, so it
  // is caught on its way down to the row.
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const onChoice = (e: Event) => {
      const hit = eventRow(e.target);
      if (hit) rowsNow.current[hit.index]?.choose?.();
    };
    element.addEventListener(ROW_CHOICE, onChoice, true);
    return () => element.removeEventListener(ROW_CHOICE, onChoice, true);
  }, []);
  const rowEvents = {
    onPointerMove: (e: React.PointerEvent) => {
      const hit = eventRow(e.target);
      const row = hit && rowsNow.current[hit.index];
      if (row) setValue(row.value);
    },
    onClick: (e: React.MouseEvent) => {
      const removing = e.target instanceof Element && e.target.closest(".tw-palette-remove");
      const hit = eventRow(e.target);
      const row = hit && rowsNow.current[hit.index];
      if (!row) return;
      if (removing) row.remove?.();
      else row.choose?.();
    },
  };

  return (
    <div className="tw-palette-backdrop fixed inset-0 z-[700] bg-black/30" onMouseDown={(e) => e.target === e.currentTarget && closePalette()}>
      <div
        ref={box}
        className="tw-palette absolute left-1/2 top-[14%] w-[560px] max-w-[90vw] -translate-x-1/2 overflow-hidden rounded-lg border bg-white shadow-xl dark:bg-neutral-800"
        role="dialog"
        aria-modal="true"
      >
        <List shouldFilter={false} filter={NO_SCORE} value={value} onValueChange={setValue} loop>
          <List.Input
            ref={field}
            autoFocus
            value={input}
            placeholder={translate(mode === "workspace" ? "palette.placeholderWorkspace" : "palette.placeholderFiles")}
            onValueChange={setBoth}
            onCompositionStart={() => (composing.current = true)}
            onCompositionEnd={(e) => {
              composing.current = false;
              setBoth((e.target as HTMLInputElement).value);
            }}
            onKeyDown={(e) => {
              if (composing.current || e.nativeEvent.isComposing) return;
              if (mode !== "workspace" && input === "" && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
                e.preventDefault();
                setBoth(e.key === "ArrowLeft" ? "@" : ">");
                return;
              }
              if (showCreate && paletteKey(e.nativeEvent, createCtx)) {
                e.preventDefault();
                closePalette();
              }
            }}
            className="tw-palette-input w-full border-b bg-transparent px-3 py-2 text-sm outline-none"
          />
          <div className="tw-palette-chips flex gap-1 px-3 py-1 text-xs" hidden={mode === "workspace"}>
            {(
              [
                ["@", "palette.chipOutline"],
                ["", "palette.chipFiles"],
                [">", "palette.chipCommands"],
              ] as const
            ).map(([prefix, key]) => (
              <button
                key={key}
                type="button"
                tabIndex={-1}
                data-active={activeChip === prefix}
                className="tw-palette-chip rounded px-1.5 py-0.5 data-[active=true]:bg-blue-100 dark:data-[active=true]:bg-blue-900"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => switchKind(prefix)}
              >
                {translate(key)}
              </button>
            ))}
          </div>
          <List.List ref={list} {...rowEvents} className="tw-palette-list max-h-[320px] overflow-y-auto py-1 text-sm">
            {rows.length === 0 && !showCreate && (
              <div className="tw-palette-empty px-3 py-2 text-neutral-500">
                {kind === "outline" && outlineItems.get().length === 0
                  ? translate("palette.outlineEmpty")
                  : kind === "files" && text === ""
                    ? translate("palette.recentEmpty")
                    : translate("palette.noResults")}
              </div>
            )}
            {showCreate && (
              <div className="tw-palette-create flex justify-between px-3 py-2" data-value={CREATE}>
                <span>{translate("palette.createFile", { name: createName(text) })}</span>
                <span className="text-xs text-neutral-400">{keyLabel(firstKey("file.createFromQuery") ?? "shift+enter")}</span>
              </div>
            )}
            {rowElements}
          </List.List>
          {kind === "files" && index.truncated && (
            <div className="tw-palette-incomplete border-t px-3 py-1 text-xs text-neutral-500">{translate("palette.indexIncomplete")}</div>
          )}
        </List>
      </div>
    </div>
  );
}

