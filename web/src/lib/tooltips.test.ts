// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { installTooltips, placeTip, tipAttributes } from "./tooltips";
import { layerCount } from "./layers";

describe("tooltip placement", () => {
  const viewport = { width: 800, height: 600 };
  const tip = { width: 100, height: 20 };
  it.each([
    [{ left: 100, top: 10, bottom: 30, width: 40 }, { left: 70, top: 36, side: "below" }],
    [{ left: 0, top: 10, bottom: 30, width: 20 }, { left: 6, top: 36, side: "below" }],
    [{ left: 780, top: 10, bottom: 30, width: 20 }, { left: 694, top: 36, side: "below" }],
    [{ left: 100, top: 560, bottom: 580, width: 40 }, { left: 70, top: 534, side: "above" }],
  ])("places a tip for %o", (target, want) => {
    expect(placeTip(target, tip, viewport)).toEqual(want);
  });

  it("names icon buttons and describes everything else", () => {
    expect(tipAttributes("Close", true)).toEqual({ "data-tip": "Close", "aria-label": "Close" });
    expect(tipAttributes("More")).toEqual({ "data-tip": "More", "aria-description": "More" });
  });
});

describe("tooltip timing", () => {
  it("waits 300 ms for a cold target and shows at once within 500 ms of the last hide", () => {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    const clock = {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => timers.push({ at: now + ms, fn }) - 1,
      clearTimeout: (h: unknown) => {
        timers[h as number] = { at: Infinity, fn: () => {} };
      },
    };
    const advance = (ms: number) => {
      now += ms;
      for (const t of timers) if (t.at <= now) ((t.at = Infinity), t.fn());
    };
    document.body.innerHTML = `<button id="a" data-tip="First">a</button><button id="b" data-tip="Second">b</button><p id="c">c</p>`;
    const remove = installTooltips(document, clock);
    const tipEl = document.querySelector('[role="tooltip"]') as HTMLElement;
    const over = (id: string, from?: string) => {
      if (from)
        document.getElementById(from)!.dispatchEvent(
          new MouseEvent("pointerout", { bubbles: true, relatedTarget: document.getElementById(id) }),
        );
      document.getElementById(id)!.dispatchEvent(new MouseEvent("pointerover", { bubbles: true }));
    };

    over("a");
    advance(299);
    expect(tipEl.style.display).toBe("none");
    advance(1);
    expect(tipEl.textContent).toBe("First");
    expect(layerCount()).toBe(1);

    over("b", "a");
    expect(tipEl.style.display).toBe("block");
    expect(tipEl.textContent).toBe("Second");

    over("c", "b");
    expect(tipEl.style.display).toBe("none");
    advance(501);
    over("a", "c");
    expect(tipEl.style.display).toBe("none");
    advance(300);
    expect(tipEl.textContent).toBe("First");
    expect(tipEl.dataset.side).toBe("below");

    remove();
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
    expect(layerCount()).toBe(0);
  });
});
