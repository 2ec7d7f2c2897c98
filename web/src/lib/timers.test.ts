import { describe, expect, it } from "vitest";
import { keyedTimers, oneShotTimer } from "./timers";
import { manualScheduler } from "./testScheduler";

describe("one-shot timer", () => {
  it("replaces a pending run when armed again and can be cancelled", () => {
    const s = manualScheduler();
    const t = oneShotTimer(s);
    const runs: string[] = [];
    t.arm(100, () => runs.push("a"));
    s.advance(50);
    t.arm(100, () => runs.push("b"));
    expect(t.armed).toBe(true);
    s.advance(99);
    expect(runs).toEqual([]);
    s.advance(1);
    expect(runs).toEqual(["b"]);
    expect(t.armed).toBe(false);
    t.arm(10, () => runs.push("c"));
    t.cancel();
    s.advance(100);
    expect(runs).toEqual(["b"]);
  });
});

describe("keyed timers", () => {
  it("keeps one pending run per key", () => {
    const s = manualScheduler();
    const t = keyedTimers(s);
    const runs: string[] = [];
    t.arm("x", 100, () => runs.push("x1"));
    t.arm("x", 200, () => runs.push("x2"));
    t.arm("y", 50, () => runs.push("y"));
    t.arm("z", 50, () => runs.push("z"));
    t.cancel("z");
    expect([t.has("x"), t.has("z")]).toEqual([true, false]);
    s.advance(150);
    expect(runs).toEqual(["y"]);
    s.advance(50);
    expect(runs).toEqual(["y", "x2"]);
    expect(t.has("x")).toBe(false);
    t.arm("a", 10, () => runs.push("a"));
    t.arm("b", 10, () => runs.push("b"));
    t.cancelAll();
    s.advance(100);
    expect(runs).toEqual(["y", "x2"]);
    expect(s.pending()).toBe(0);
  });
});
