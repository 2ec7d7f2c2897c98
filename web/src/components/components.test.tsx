// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import Toggle from "./Toggle";
import { ToastList } from "./Notices";
import { NoticeStore } from "../lib/notices";
import { chooseLanguage } from "../lib/i18n";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
function render(node: React.ReactNode): HTMLElement {
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

describe("Toggle", () => {
  it("asks for the opposite state and stays as it was when the owner keeps it", () => {
    const asked: boolean[] = [];
    const host = render(<Toggle checked={false} onChange={(v) => asked.push(v)} ariaLabel="Spell" />);
    const sw = host.querySelector('[role="switch"]') as HTMLButtonElement;
    act(() => sw.click());
    expect(asked).toEqual([true]);
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(sw.getAttribute("aria-label")).toBe("Spell");
  });

  it("cannot be pressed while disabled", () => {
    const asked: boolean[] = [];
    const host = render(<Toggle checked disabled onChange={(v) => asked.push(v)} ariaLabel="x" />);
    act(() => (host.querySelector('[role="switch"]') as HTMLButtonElement).click());
    expect(asked).toEqual([]);
  });
});

describe("ToastList", () => {
  it("shows the count after the sign ×, a close button only when dismissible, and dismisses", () => {
    chooseLanguage("en", null);
    const store = new NoticeStore();
    const host = render(<ToastList store={store} />);
    act(() => {
      for (let i = 0; i < 3; i++) store.show({ kind: "error", msg: "Disk full" });
      store.show({ kind: "info", msg: "Pinned", dismissible: false, ttl: null });
    });
    const toasts = host.querySelectorAll(".tw-toast");
    expect(toasts).toHaveLength(2);
    expect(toasts[0].textContent).toContain("Disk full×3");
    expect(toasts[1].querySelector(".tw-toast-count")).toBeNull();
    expect(toasts[1].querySelector(".tw-notice-close")).toBeNull();
    const close = toasts[0].querySelector(".tw-notice-close") as HTMLButtonElement;
    expect(close.getAttribute("aria-label")).toBe("Dismiss");
    act(() => close.click());
    expect(host.querySelectorAll(".tw-toast")).toHaveLength(1);
    expect(host.querySelector('[role="status"]')!.getAttribute("aria-live")).toBe("polite");
  });
});
