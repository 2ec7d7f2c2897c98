import { describe, expect, it } from "vitest";
import { findCap, layoutStrip, OVERFLOW_BUTTON, TAB_CLOSE_MIN, TAB_MAX } from "./tabStrip";

const total = (ws: number[]) => ws.reduce((a, b) => a + b, 0);

describe("the panel tab strip", () => {
  it("gives every tab its natural width with its close button when all fit", () => {
    const l = layoutStrip(600, [40, 200], 0);
    expect(l.widths).toEqual([76, TAB_MAX]);
    expect(l.closes).toEqual([true, true]);
    expect(l.fading).toEqual([false, true]);
    expect(l.overflow).toBe(false);
  });

  it("caps the widths so they fill the strip, keeping every close button while 88 px each fits", () => {
    const l = layoutStrip(300, [100, 100, 100], 1);
    expect(l.closes).toEqual([true, true, true]);
    expect(total(l.widths)).toBeCloseTo(300, 6);
    expect(Math.min(...l.widths)).toBeGreaterThanOrEqual(TAB_CLOSE_MIN);
  });

  it("keeps only the active tab's close button when the tabs get narrower than 88 px", () => {
    const l = layoutStrip(300, [100, 100, 100, 100], 2);
    expect(l.closes).toEqual([false, false, true, false]);
    expect(total(l.widths)).toBeCloseTo(300, 6);
    expect(l.widths[2]).toBeGreaterThanOrEqual(TAB_CLOSE_MIN);
  });

  it("shows a window of ten tabs around the active one with the overflow button in 300 px", () => {
    const labels = Array.from({ length: 10 }, () => 80);
    const l = layoutStrip(300, labels, 7);
    expect(l.overflow).toBe(true);
    expect(l.start + l.widths.length - 1).toBe(7);
    expect(l.widths.length).toBeLessThan(10);
    expect(total(l.widths)).toBeLessThanOrEqual(300 - OVERFLOW_BUTTON + 1e-9);
    expect(l.closes[l.closes.length - 1]).toBe(true);
    // With the first tab active, the window starts at 0.
    const first = layoutStrip(300, labels, 0);
    expect(first.start).toBe(0);
  });

  it("draws a single tab that does not fit at the width there is, without its close button", () => {
    expect(layoutStrip(40, [200], 0)).toMatchObject({ widths: [40], closes: [false], overflow: false });
  });

  it("finds the cap between breakpoints of a piecewise linear sum", () => {
    const f = (x: number) => Math.min(100, x) + Math.min(60, x);
    expect(findCap(f, 56, 160, 130, [100, 60])).toBeCloseTo(70, 9);
    expect(findCap(f, 56, 160, 500, [100, 60])).toBe(160);
  });
});
