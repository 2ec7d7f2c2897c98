// @vitest-environment jsdom
// A context menu is drawn at a point of the window: it closes once that point means nothing any
// more (a scroll outside it, a resize, the window losing the focus), and stays for a scroll inside.
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ContextMenu } from "./ContextMenu";

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
});

function openMenu(): { closed: () => number; menu: () => HTMLElement } {
  let closed = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const rows = [{ id: "a", label: "A", onSelect: () => undefined }];
  act(() => root!.render(<ContextMenu x={10} y={10} rows={rows as never} onClose={() => closed++} />));
  return { closed: () => closed, menu: () => host!.querySelector<HTMLElement>(".tw-context-menu")! };
}

describe("context menu", () => {
  it.each([
    ["a scroll of the page", () => document.body.dispatchEvent(new Event("scroll")), 1],
    ["a resize of the window", () => window.dispatchEvent(new Event("resize")), 1],
    ["the window losing the focus", () => window.dispatchEvent(new Event("blur")), 1],
  ])("closes on %s", (_name, happen, expected) => {
    const m = openMenu();
    happen();
    expect(m.closed()).toBe(expected);
  });

  it("stays open for a scroll inside itself", () => {
    const m = openMenu();
    m.menu().dispatchEvent(new Event("scroll"));
    expect(m.closed()).toBe(0);
  });
});

describe("context menu rows", () => {
  it("draw a row's icon before its label and its trailing text after it, and only the label otherwise", () => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const rows = [
      { id: "a", label: "Start Claude", icon: <i data-testid="mark" />, trailing: "Connects first", onSelect: () => undefined },
      { id: "b", label: "Plain", onSelect: () => undefined },
    ];
    act(() => root!.render(<ContextMenu x={0} y={0} rows={rows as never} onClose={() => undefined} />));
    const [first, second] = host.querySelectorAll("[role=menuitem]");
    expect([...first.children].map((c) => c.className.split(" ")[0])).toEqual(["tw-menu-icon", "tw-menu-label", "tw-menu-trailing"]);
    expect(first.querySelector(".tw-menu-icon [data-testid=mark]")).not.toBeNull();
    expect(first.querySelector(".tw-menu-trailing")?.textContent).toBe("Connects first");
    expect(second.textContent).toBe("Plain");
    expect(second.querySelector(".tw-menu-icon, .tw-menu-trailing")).toBeNull();
  });
});
