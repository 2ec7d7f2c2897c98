import { afterEach, describe, expect, it, vi } from "vitest";
import { afterNextPaint, FRAME_BUDGET_MS, requestIdle, type IdleDeadline, type IdleHost } from "./idle";

/** A host whose frames are drawn when the test says so. */
function frames(): IdleHost & { draw(): void; pending(): number } {
  let queue: (() => void)[] = [];
  return {
    requestAnimationFrame: (cb) => queue.push(cb),
    cancelAnimationFrame: (id) => {
      queue[id - 1] = () => {};
    },
    draw() {
      const q = queue;
      queue = [];
      for (const cb of q) cb();
    },
    pending: () => queue.length,
  };
}

function nextTask(): Promise<void> {
  return new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      r();
    };
    ch.port2.postMessage(null);
  });
}

afterEach(() => {
  vi.useRealTimers();
});

describe("requestIdle without the engine's idle callback", () => {
  it("runs after the next frame, in a task of its own, with what is left of a frame's budget", async () => {
    const host = frames();
    let got: IdleDeadline | null = null;
    requestIdle((d) => (got = d), 1000, host);
    await nextTask();
    expect(got).toBeNull(); // no frame drawn yet
    host.draw();
    expect(got).toBeNull(); // not inside the frame callback
    await nextTask();
    await nextTask();
    expect(got).not.toBeNull();
    expect(got!.didTimeout).toBe(false);
    expect(got!.timeRemaining()).toBeLessThanOrEqual(FRAME_BUDGET_MS);
  });

  it("runs at its time-out when no frame is drawn, and only once", async () => {
    vi.useFakeTimers();
    const host = frames();
    const runs: boolean[] = [];
    requestIdle((d) => runs.push(d.didTimeout), 300, host);
    await vi.advanceTimersByTimeAsync(299);
    expect(runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toEqual([true]);
    host.draw();
    vi.useRealTimers();
    await nextTask();
    expect(runs).toEqual([true]);
  });

  it("runs nothing once cancelled", async () => {
    vi.useFakeTimers();
    const host = frames();
    let ran = false;
    const cancel = requestIdle(() => (ran = true), 50, host);
    cancel();
    host.draw();
    await vi.advanceTimersByTimeAsync(100); // past the time-out: it must not fire either
    vi.useRealTimers();
    await nextTask();
    expect(ran).toBe(false);
  });

  it("leaves the work to the engine's idle callback where there is one", () => {
    let asked: { timeout: number } | undefined;
    const host: IdleHost = { requestIdleCallback: (_cb, opts) => ((asked = opts), 7), cancelIdleCallback: vi.fn() };
    const cancel = requestIdle(() => {}, 400, host);
    expect(asked).toEqual({ timeout: 400 });
    cancel();
    expect(host.cancelIdleCallback).toHaveBeenCalledWith(7);
  });
});

describe("afterNextPaint", () => {
  it("runs in the frame after the next one, even where the engine has idle callbacks", async () => {
    const host = { ...frames(), requestIdleCallback: () => 1 };
    let ran = 0;
    afterNextPaint(() => ran++, 5000, host);
    await nextTask();
    expect(ran).toBe(0);
    // The frame that draws: the mark waits for the compositor to have taken it.
    host.draw();
    await nextTask();
    expect(ran).toBe(0);
    host.draw();
    expect(ran).toBe(1);
    host.draw();
    expect(ran).toBe(1);
  });

  it("runs once after the fallback when no frame comes, and never when cancelled", () => {
    vi.useFakeTimers();
    try {
      const host = frames();
      let ran = 0;
      afterNextPaint(() => ran++, 100, host);
      const cancel = afterNextPaint(() => ran++, 100, host);
      cancel();
      vi.advanceTimersByTime(100);
      expect(ran).toBe(1);
      host.draw();
      host.draw();
      expect(ran).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
