// The file tree's context menus: a file's or folder's row, and the root's (the panel's head and
// the empty space below the rows). The lists themselves are the command catalogue's.

import { treeEntryMenu, treeRootMenu, type MenuGroups } from "../commands/catalogue";

export type { MenuGroups };

/** A row's menu: what the entry offers first, then rename, reveal, copy path and delete. */
export const entryMenu = treeEntryMenu;

/** The root's menu: the folder menu for the root, then a group with the tree's refresh. */
export const rootMenu = treeRootMenu;
