// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import PanelEmpty, { type PanelEmptyProps } from "./PanelEmpty";
import { PanelHostContext } from "./panelHost";
import { AGENT, registerCommands, resetRegistryForTests } from "../lib/commands";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom does no layout: a scrolling parent reports the height written in its data-h attribute.
const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return Number(this.dataset.h ?? 0);
    },
  });
});
afterAll(() => {
  if (original) Object.defineProperty(HTMLElement.prototype, "clientHeight", original);
});

let root: Root | null = null;
const ran: string[] = [];
beforeEach(() => {
  resetRegistryForTests();
  ran.length = 0;
  registerCommands(
    ["agent.launch", "terminal.new"].map((id) => ({
      id,
      agent: AGENT.userOnly,
      title: () => id,
      group: "agent" as const,
      run: (ctx: Record<string, unknown>) => {
        ran.push(`${id}:${String(ctx.value ?? "")}`);
      },
    })),
  );
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function renderAt(height: number, props: PanelEmptyProps): HTMLElement {
  const host = document.createElement("div");
  host.style.overflowY = "auto";
  host.dataset.h = String(height);
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <PanelHostContext.Provider value={{ id: "terminal", icon: <svg data-testid="icon" /> }}>
        <PanelEmpty {...props} />
      </PanelHostContext.Provider>,
    ),
  );
  return host;
}

const choice = (key: string, extra = {}) => ({
  key,
  label: `Start ${key}`,
  startLabel: key,
  shortNote: `${key} note`,
  command: { id: "agent.launch", ctx: { value: key } },
  ...extra,
});

describe("PanelEmpty", () => {
  it.each([
    [150, "full", true],
    [149, "compact", false],
  ])("at %i px without choices is %s (icon %s)", (height, tier, icon) => {
    const host = renderAt(height, { title: "No terminal", hint: { text: "hint" } });
    expect(host.querySelector(".tw-panel-empty")!.getAttribute("data-tier")).toBe(tier);
    expect(!!host.querySelector('[data-testid="icon"]')).toBe(icon);
    expect(host.querySelector(".tw-panel-empty-title")!.textContent).toBe("No terminal");
  });

  it("drops hint, secondary and title when a compact panel has no room", () => {
    const host = renderAt(60, { title: "T", hint: { text: "h" }, secondary: <span>s</span> });
    expect(host.querySelector(".tw-panel-empty-hint")).toBeNull();
    expect(host.querySelector(".tw-panel-empty-secondary")).toBeNull();
    expect(host.querySelector(".tw-panel-empty-title")).toBeNull();
  });

  it("calls a hint given as a function with the tier", () => {
    const tiers: string[] = [];
    renderAt(300, {
      title: "T",
      hint: (tier) => (tiers.push(tier), { text: `hint for ${tier}` }),
      choices: [choice("a"), choice("b"), choice("c")],
    });
    expect(tiers).toContain("compact");
  });

  it("turns the choices into one split button when minimal, starting the first enabled choice", () => {
    const host = renderAt(180, {
      title: "No agent",
      choices: [choice("claude", { disabled: true }), choice("codex"), choice("gemini")],
    });
    expect(host.querySelector(".tw-panel-empty")!.getAttribute("data-tier")).toBe("minimal");
    const main = host.querySelector(".tw-split-main") as HTMLButtonElement;
    expect(main.textContent).toContain("codex");
    act(() => main.click());
    act(() => (host.querySelector(".tw-split-arrow") as HTMLButtonElement).click());
    const items = [...host.querySelectorAll('[role="menuitem"]')] as HTMLButtonElement[];
    expect(items.map((i) => i.textContent)).toEqual([
      "Start claudeclaude note",
      "Start codexcodex note",
      "Start geminigemini note",
    ]);
    act(() => items[2].click());
    expect(host.querySelector('[role="menu"]')).toBeNull();
    expect(ran).toEqual(["agent.launch:codex", "agent.launch:gemini"]);
  });
});
