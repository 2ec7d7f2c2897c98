// The commands of the file tree, the file operations and the outline: new notes, opening,
// renaming and deleting entries, tree folders, revealing a tab's file, and jumping to a heading.

import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import type { CommandContext } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { call } from "../lib/native";
import { translate } from "../lib/i18n";
import { opensAs } from "../lib/opensAs";
import { activeEditor } from "../editor/handle";
import { normalizePath } from "../homes/paths";
import type { Workspace } from "../workspace/workspaceStore";
import { createFromQuery, newFromText, newNote, openTodayNote, openWelcome } from "./ops";
import { noteName } from "./names";
import { toggleActualSize } from "../viewer/viewer";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

export function fileOpCommands(ws: Workspace): FeatureCommand[] {
  const root = () => ws.state.home.root;
  const isRoot = (ctx: CommandContext) => ws.state.entered && str(ctx.path) === root();
  const tabOf = (ctx: CommandContext): string | null => {
    const p = str(ctx.path) ?? ws.docs.state.path;
    return p !== null && ws.state.tabs.some((t) => t.path === p) ? p : null;
  };
  const folderOk = (ctx: CommandContext) => ctx.path === undefined || (str(ctx.path) !== undefined && ctx.isDir === true);

  return [
    {
      id: "tree.toggleDir",
      when: (ctx) => str(ctx.path) !== undefined && ctx.isDir === true,
      run: (ctx) => ws.toggleDir(str(ctx.path)!),
    },
    {
      id: "tab.revealInSidebar",
      when: (ctx) => tabOf(ctx) !== null,
      run: (ctx) => ws.revealInSidebar(tabOf(ctx)!),
    },
    {
      id: "file.openTodayNote",
      run: () => openTodayNote(ws),
    },
    {
      id: "file.openWelcome",
      run: () => openWelcome(ws),
    },
    {
      id: "file.newTab",
      run: () => newNote(ws),
    },
    {
      id: "file.newFromText",
      run: (ctx) => newFromText(ws, typeof ctx.text === "string" ? ctx.text : ""),
    },
    {
      id: "file.rename",
      label: () => translate("sidebar.rename"),
      disabledReason: (ctx) => {
        if (isRoot(ctx)) return translate("cmd.disabled.renameHomeRoot");
        if (ctx.surface === "tree" && str(ctx.path) !== undefined) return null;
        return tabOf(ctx) === null ? translate("cmd.disabled.needTab") : null;
      },
      run: (ctx) => {
        if (ctx.surface === "tree" && str(ctx.path) !== undefined) ws.requestTreeAction({ kind: "rename", path: str(ctx.path)! });
        else {
          const tab = tabOf(ctx);
          if (tab !== null) ws.requestRename(tab);
        }
      },
    },
    {
      id: "file.openPath",
      label: (ctx) => translate(ctx.pin === true ? "sidebar.openInNewTab" : "cmd.openFile"),
      when: (ctx) => str(ctx.path) !== undefined && ctx.isDir !== true,
      run: (ctx) => ws.openPath(str(ctx.path)!, { pin: ctx.pin === true }),
    },
    {
      id: "tree.newNote",
      when: folderOk,
      run: (ctx) => ws.requestTreeAction({ kind: "note", path: str(ctx.path) ?? root() }),
    },
    {
      id: "tree.newFolder",
      when: folderOk,
      run: (ctx) => ws.requestTreeAction({ kind: "folder", path: str(ctx.path) ?? root() }),
    },
    {
      id: "file.delete",
      when: (ctx) => str(ctx.path) !== undefined,
      disabledReason: (ctx) => (isRoot(ctx) ? translate("cmd.disabled.deleteHomeRoot") : null),
      run: (ctx) => ws.requestTreeAction({ kind: "delete", path: str(ctx.path)!, isDir: ctx.isDir === true }),
    },
    {
      id: "file.createFromQuery",
      when: (ctx) => {
        const text = typeof ctx.text === "string" ? ctx.text : "";
        if (str(ctx.path) === undefined || text.trim() === "") return false;
        const last = text.split("/").map((p) => p.trim()).filter((p) => p !== "").pop();
        return last !== undefined && opensAs(noteName(last)) !== "image";
      },
      run: (ctx) => createFromQuery(ws, str(ctx.path)!, String(ctx.text)),
    },
    {
      id: "file.open",
      run: async () => {
        const chosen = await call<unknown>("dialog_open", { directory: false, multiple: false }, { onError: "throw" });
        if (typeof chosen === "string" && chosen !== "") await ws.openPath(normalizePath(chosen));
      },
    },
    {
      id: "workspace.refreshTree",
      run: () => ws.refreshTree(),
    },
    {
      id: "outline.jump",
      when: (ctx) => typeof ctx.pos === "number" && activeEditor() !== null,
      run: (ctx) => {
        const view = activeEditor()!.view as EditorView;
        const pos = Math.max(0, Math.min(view.state.doc.length, Math.floor(ctx.pos as number)));
        const line = view.state.doc.lineAt(pos);
        view.dispatch({
          selection: EditorSelection.cursor(line.from),
          effects: EditorView.scrollIntoView(line.from, { y: "start" }),
        });
        view.focus();
      },
    },
    {
      id: "view.toggleOutlineOverlay",
      run: (ctx) => ws.toggleOutlineOverlay(typeof ctx.value === "boolean" ? ctx.value : undefined),
    },
  ];
}

export function viewerCommands(ws: Workspace): FeatureCommand[] {
  const target = (ctx: CommandContext) => str(ctx.path) ?? ws.state.viewer.active ?? undefined;
  const inViewer = (ctx: CommandContext) => {
    const p = target(ctx);
    return p !== undefined && ws.state.viewer.images.includes(p);
  };
  return [
    {
      id: "viewer.open",
      when: (ctx) => str(ctx.path) !== undefined && opensAs(str(ctx.path)!) === "image",
      run: (ctx) => ws.openPath(str(ctx.path)!),
    },
    {
      id: "viewer.select",
      when: inViewer,
      run: (ctx) => ws.selectImage(target(ctx)!),
    },
    {
      id: "viewer.close",
      when: inViewer,
      run: (ctx) => ws.closeImage(target(ctx)!),
    },
    {
      id: "viewer.toggleActualSize",
      when: () => ws.state.regions.right.open.includes("viewer") && ws.state.viewer.active !== null,
      run: () => toggleActualSize(ws.state.viewer.active!),
    },
  ];
}

