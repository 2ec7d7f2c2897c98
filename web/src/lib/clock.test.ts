import { describe, expect, it } from "vitest";
import { SharedClock, agoText } from "./clock";
import { chooseLanguage } from "./i18n";
import { manualScheduler } from "./testScheduler";

describe("agoText", () => {
  it.each([
    [0, "just now"],
    [59_999, "just now"],
    [60_000, "1 min ago"],
    [59 * 60_000 + 59_000, "59 min ago"],
    [3_600_000, "1 h ago"],
    [23 * 3_600_000 + 3_599_000, "23 h ago"],
    [86_400_000 * 3 + 5, "3 d ago"],
  ])("%i ms reads %s", (ms, want) => {
    chooseLanguage("en", null);
    expect(agoText(ms)).toBe(want);
  });
});

describe("shared clocks", () => {
  it("ticks only while subscribed, every ten seconds for the minute clock, rounding up", () => {
    const s = manualScheduler(61_000);
    const clock = new SharedClock("minute", s);
    expect(clock.get()).toBe(120_000);
    let ticks = 0;
    const stop = clock.subscribe(() => ticks++);
    expect(clock.running).toBe(true);
    s.advance(50_000); // 111 s: still rounds up to 120 s
    expect(ticks).toBe(0);
    s.advance(10_000); // 121 s
    expect(ticks).toBe(1);
    expect(clock.get()).toBe(180_000);
    stop();
    expect(clock.running).toBe(false);
    expect(s.pending()).toBe(0);
  });

  it("ticks every second for the second clock", () => {
    const s = manualScheduler(500);
    const clock = new SharedClock("second", s);
    let ticks = 0;
    const stop = clock.subscribe(() => ticks++);
    s.advance(3000);
    expect(ticks).toBe(3);
    stop();
  });
});
