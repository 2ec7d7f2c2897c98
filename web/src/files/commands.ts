// The commands of the file tree, the file operations and the outline: new notes, opening,
// renaming and deleting entries, tree folders, revealing a tab's file, and jumping to a heading.

import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { AGENT, type Command, type CommandContext } from "../lib/commands";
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

export function fileOpCommands(ws: Workspace): Command[] {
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
      agent: AGENT.gesture,
      title: () => "Toggle Folder",
      group: "file",
      palette: false,
      when: (ctx) => str(ctx.path) !== undefined && ctx.isDir === true,
      run: (ctx) => ws.toggleDir(str(ctx.path)!),
    },
    {
      id: "tab.revealInSidebar",
      agent: AGENT.chrome,
      title: () => translate("tab.revealInSidebar"),
      group: "tab",
      palette: false,
      when: (ctx) => tabOf(ctx) !== null,
      run: (ctx) => ws.revealInSidebar(tabOf(ctx)!),
    },
    {
      id: "file.openTodayNote",
      agent: AGENT.execute,
      title: () => translate("cmd.openTodayNote"),
      group: "file",
      run: () => openTodayNote(ws),
    },
    {
      id: "file.openWelcome",
      agent: AGENT.execute,
      title: () => translate("cmd.openWelcome"),
      group: "file",
      run: () => openWelcome(ws),
    },
    {
      id: "file.newTab",
      agent: AGENT.native,
      title: () => translate("cmd.newTab"),
      group: "file",
      keys: ["mod+t"],
      run: () => newNote(ws),
    },
    {
      id: "file.newFromText",
      agent: AGENT.native,
      title: () => translate("cmd.newFromClipboard"),
      group: "file",
      palette: false,
      run: (ctx) => newFromText(ws, typeof ctx.text === "string" ? ctx.text : ""),
    },
    {
      id: "file.rename",
      agent: AGENT.gap(
        "renaming an OPEN file is only clean through the app: an agent's own mv leaves the tab on the old path (external-change-sync keeps the buffer as moved-away, and the user's next edit autosaves it back there); execute_command only opens the inline rename field, which needs a typed name, and no MCP tool carries one",
      ),
      title: () => translate("cmd.rename"),
      label: () => translate("sidebar.rename"),
      group: "file",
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
      agent: AGENT.tool("open_file"),
      title: () => translate("cmd.openFile"),
      label: (ctx) => translate(ctx.pin === true ? "sidebar.openInNewTab" : "cmd.openFile"),
      group: "file",
      palette: false,
      when: (ctx) => str(ctx.path) !== undefined && ctx.isDir !== true,
      run: (ctx) => ws.openPath(str(ctx.path)!, { pin: ctx.pin === true }),
    },
    {
      id: "tree.newNote",
      agent: AGENT.native,
      title: () => translate("sidebar.newNote"),
      group: "file",
      palette: false,
      when: folderOk,
      run: (ctx) => ws.requestTreeAction({ kind: "note", path: str(ctx.path) ?? root() }),
    },
    {
      id: "tree.newFolder",
      agent: AGENT.native,
      title: () => translate("sidebar.newFolder"),
      group: "file",
      palette: false,
      when: folderOk,
      run: (ctx) => ws.requestTreeAction({ kind: "folder", path: str(ctx.path) ?? root() }),
    },
    {
      id: "file.delete",
      agent: AGENT.native,
      title: () => translate("sidebar.delete"),
      group: "file",
      palette: false,
      danger: true,
      when: (ctx) => str(ctx.path) !== undefined,
      disabledReason: (ctx) => (isRoot(ctx) ? translate("cmd.disabled.deleteHomeRoot") : null),
      run: (ctx) => ws.requestTreeAction({ kind: "delete", path: str(ctx.path)!, isDir: ctx.isDir === true }),
    },
    {
      id: "file.createFromQuery",
      agent: AGENT.native,
      title: () => translate("cmd.createFromQuery"),
      group: "file",
      palette: false,
      keys: ["shift+enter"],
      keyScope: "palette",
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
      agent: AGENT.tool("open_file"),
      title: () => translate("cmd.openFile"),
      group: "file",
      keys: ["mod+o"],
      keyScope: "native",
      run: async () => {
        const chosen = await call<unknown>("dialog_open", { directory: false, multiple: false }, { onError: "throw" });
        if (typeof chosen === "string" && chosen !== "") await ws.openPath(normalizePath(chosen));
      },
    },
    {
      id: "workspace.refreshTree",
      agent: AGENT.chrome,
      title: () => translate("cmd.refreshTree"),
      group: "workspace",
      run: () => ws.refreshTree(),
    },
    {
      id: "outline.jump",
      agent: AGENT.tool("reveal"),
      title: () => translate("outline.title"),
      group: "navigation",
      palette: false,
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
      agent: AGENT.chrome,
      title: () => translate("cmd.toggleOutlineOverlay"),
      group: "view",
      run: (ctx) => ws.toggleOutlineOverlay(typeof ctx.value === "boolean" ? ctx.value : undefined),
    },
  ];
}

export function viewerCommands(ws: Workspace): Command[] {
  const target = (ctx: CommandContext) => str(ctx.path) ?? ws.state.viewer.active ?? undefined;
  const inViewer = (ctx: CommandContext) => {
    const p = target(ctx);
    return p !== undefined && ws.state.viewer.images.includes(p);
  };
  return [
    {
      id: "viewer.open",
      agent: AGENT.tool("open_file"),
      title: () => translate("cmd.viewerOpen"),
      group: "view",
      palette: false,
      when: (ctx) => str(ctx.path) !== undefined && opensAs(str(ctx.path)!) === "image",
      run: (ctx) => ws.openPath(str(ctx.path)!),
    },
    {
      id: "viewer.select",
      agent: AGENT.gesture,
      title: () => translate("cmd.viewerSelect"),
      group: "view",
      palette: false,
      when: inViewer,
      run: (ctx) => ws.selectImage(target(ctx)!),
    },
    {
      id: "viewer.close",
      agent: AGENT.execute,
      title: () => translate("viewer.close"),
      group: "view",
      palette: false,
      when: inViewer,
      run: (ctx) => ws.closeImage(target(ctx)!),
    },
    {
      id: "viewer.toggleActualSize",
      agent: AGENT.chrome,
      title: () => translate("cmd.viewerToggleActualSize"),
      group: "view",
      when: () => ws.state.regions.right.open.includes("viewer") && ws.state.viewer.active !== null,
      run: () => toggleActualSize(ws.state.viewer.active!),
    },
  ];
}

