// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Text } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { AGENT, registerCommands, resetRegistryForTests } from "../lib/commands";
import { outlineItems } from "../editor/outlineFeed";
import OutlinePanel from "./OutlinePanel";
import type { Workspace } from "../workspace/workspaceStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let jumps: number[] = [];

// jsdom lays nothing out: the list's scroller gets a height, so that the virtualiser draws rows.
const sizes = ["clientHeight", "clientWidth"].map((k) => [k, Object.getOwnPropertyDescriptor(HTMLElement.prototype, k)] as const);

beforeEach(() => {
  for (const [k] of sizes) Object.defineProperty(HTMLElement.prototype, k, { configurable: true, get: () => 400 });
  resetRegistryForTests();
  jumps = [];
  registerCommands([{ id: "outline.jump", title: () => "Jump", group: "view", agent: AGENT.chrome, run: (ctx) => void jumps.push(ctx.pos as number) }]);
});

afterEach(() => {
  for (const [k, d] of sizes) if (d) Object.defineProperty(HTMLElement.prototype, k, d);
  act(() => root?.unmount());
  root = null;
  act(() => outlineItems.clear());
  document.body.innerHTML = "";
});

/** Publishes the outline of a text as the editor would (only the document is read). */
const publish = (text: string) => act(() => outlineItems.publish({ state: { doc: Text.of(text.split("\n")) }, plugin: () => null } as unknown as EditorView));

describe("the outline panel", () => {
  it("jumps to where a heading is now, after an edit above it moved it without changing its row", () => {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    publish("# One\n\n## Two\n");
    act(() => root!.render(<OutlinePanel ws={{} as Workspace} />));
    const rows = () => [...host.querySelectorAll<HTMLButtonElement>(".tw-outline-row")];
    expect(rows().map((r) => r.textContent)).toEqual(["One", "Two"]);
    const before = rows()[1];
    publish("# One\n\nmore text\n\n## Two\n");
    // The row stayed (same text, level and place); its click reads the offset of now.
    expect(rows()[1]).toBe(before);
    act(() => rows()[1].click());
    expect(jumps).toEqual(["# One\n\nmore text\n\n".length]);
    publish("# One\n\n### Three\n");
    expect(rows().map((r) => r.textContent)).toEqual(["One", "Three"]);
    act(() => rows()[1].click());
    expect(jumps[1]).toBe("# One\n\n".length);
  });
});
