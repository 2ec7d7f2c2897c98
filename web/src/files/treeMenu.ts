// The file tree's context menus: a file's or folder's row, and the root's (the panel's head and
// the empty space below the rows).

import type { MenuEntry } from "../lib/commands";
import { opensAs } from "../lib/opensAs";

export type MenuGroups = (string | MenuEntry)[][];

/** A row's menu: what the entry offers first, then rename, reveal, copy path and delete. */
export function entryMenu(path: string, isDir: boolean): MenuGroups {
  const ctx = { path, isDir, surface: "tree" };
  const first: MenuEntry[] = isDir
    ? [
        { id: "tree.newNote", ctx },
        { id: "tree.newFolder", ctx },
      ]
    : opensAs(path) === "image"
      ? [{ id: "viewer.open", ctx }]
      : [{ id: "file.openPath", ctx: { ...ctx, pin: true } }];
  return [[...first, { id: "file.rename", ctx }, { id: "file.revealInFinder", ctx }, { id: "file.copyPath", ctx }, { id: "file.delete", ctx }]];
}

/** The root's menu: the folder menu for the root, then a group with the tree's refresh. */
export function rootMenu(root: string): MenuGroups {
  return [...entryMenu(root, true), ["workspace.refreshTree"]];
}
