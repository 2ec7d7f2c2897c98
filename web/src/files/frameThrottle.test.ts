import { describe, expect, it } from "vitest";
import { FrameThrottle, type FrameClock } from "./frameThrottle";

/** Animation frames run by hand. */
function frames() {
  let next = 1;
  const pending = new Map<number, () => void>();
  const clock: FrameClock = {
    request(fn) {
      pending.set(next, fn);
      return next++;
    },
    cancel(id) {
      pending.delete(id);
    },
  };
  const frame = () => {
    const due = [...pending.values()];
    pending.clear();
    for (const fn of due) fn();
  };
  return { clock, frame, pending: () => pending.size };
}

describe("rebuilding at most once per frame", () => {
  // Each step: "c" a change arrives (the data moves on), "r" the rows are built from the data as
  // it is now (the render that a run asks for), "f" a frame passes.
  it.each([
    ["one change runs at once", "c", 1],
    ["changes in one frame: at once, then once in the next frame", "ccc f", 2],
    ["changes in one frame all taken in by the first run's render: the deferred run is skipped", "cc r f", 1],
    ["a change after that render is taken in the next frame", "c r c f", 2],
    ["a change in each frame runs each time", "c f c f c", 3],
    ["a deferred run counts for its frame: a change after it waits for the next", "cc f c f", 3],
    ["frames without changes run nothing", "f f c f f", 1],
  ])("%s", (_name, steps, runs) => {
    const { clock, frame } = frames();
    let count = 0;
    let stale = true;
    const throttle = new FrameThrottle(
      () => count++,
      () => stale,
      clock,
    );
    for (const step of steps.replace(/ /g, "")) {
      if (step === "c") {
        stale = true;
        throttle.changed();
      } else if (step === "r") stale = false;
      else frame();
    }
    expect(count).toBe(runs);
  });

  it("a disposed throttle runs nothing more and leaves no frame requested", () => {
    const { clock, frame, pending } = frames();
    let count = 0;
    const throttle = new FrameThrottle(() => count++, () => true, clock);
    throttle.changed();
    throttle.changed();
    throttle.dispose();
    expect(pending()).toBe(0);
    frame();
    expect(count).toBe(1);
  });
});
