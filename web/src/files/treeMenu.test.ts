import { describe, expect, it } from "vitest";
import { entryMenu, rootMenu } from "./treeMenu";

const ids = (groups: ReturnType<typeof entryMenu>) => groups.map((g) => g.map((e) => (typeof e === "string" ? e : e.id)));

describe("the tree's menus", () => {
  it.each([
    ["a folder", "/w/a", true, ["tree.newNote", "tree.newFolder"]],
    ["an image", "/w/p.PNG", false, ["viewer.open"]],
    ["a document", "/w/n.md", false, ["file.openPath"]],
  ])("%s offers its own items, then rename, reveal, copy path and delete", (_n, path, isDir, first) => {
    expect(ids(entryMenu(path, isDir))).toEqual([[...first, "file.rename", "file.revealInFinder", "file.copyPath", "file.delete"]]);
  });

  it("opens a document from the menu pinned, every item with the tree as its surface", () => {
    const [group] = entryMenu("/w/n.md", false);
    for (const e of group) expect(typeof e !== "string" && e.ctx).toMatchObject({ path: "/w/n.md", isDir: false, surface: "tree" });
    expect(typeof group[0] !== "string" && group[0].ctx).toMatchObject({ pin: true });
  });

  it("the root's menu is the folder menu for the root, then a group with the refresh", () => {
    expect(ids(rootMenu("/w"))).toEqual([
      ["tree.newNote", "tree.newFolder", "file.rename", "file.revealInFinder", "file.copyPath", "file.delete"],
      ["workspace.refreshTree"],
    ]);
  });
});
