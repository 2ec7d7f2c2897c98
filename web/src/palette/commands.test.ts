import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commandState, getCommand, resetRegistryForTests, runCommandAndWait } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import type { Workspace } from "../workspace/workspaceStore";
import { paletteCommands } from "./commands";
import { closePalette, paletteState } from "./store";

let homes: { path: string }[];
const ws = { listHomes: () => homes } as unknown as Workspace;

beforeEach(() => {
  resetRegistryForTests();
  homes = [];
  registerCatalogue(paletteCommands(ws), { insideShell: true });
  closePalette();
});

afterEach(() => resetRegistryForTests());

describe("opening the palette", () => {
  it.each([
    ["palette.openFiles", ["mod+p"], "", "default"],
    ["palette.openCommands", ["mod+shift+p"], ">", "default"],
  ])("%s (%j) opens it on %j", async (id, keys, query, mode) => {
    expect(getCommand(id)?.keys).toEqual(keys);
    const before = paletteState.get().opening;
    expect(await runCommandAndWait(id)).toBe(true);
    expect(paletteState.get()).toEqual({ open: true, initialQuery: query, mode, opening: before + 1 });
  });

  it.each([
    [[], "hidden"],
    [[{ path: "/a" }], "hidden"],
    [[{ path: "/a" }, { path: "/b" }], "enabled"],
  ])("workspace.switch with %j shown homes is %s, and opens the home switcher", async (list, state) => {
    homes = list;
    expect(commandState(getCommand("workspace.switch")!).state).toBe(state);
    expect(await runCommandAndWait("workspace.switch")).toBe(state === "enabled");
    expect(paletteState.get().open).toBe(state === "enabled");
    if (state === "enabled") expect(paletteState.get().mode).toBe("workspace");
  });
});
