import { describe, expect, it } from "vitest";
import { centredOffset, currentHeading, marginShown, MARGIN_ROW_PX } from "./marginOutline";

describe("the margin outline", () => {
  it.each([
    [true, 3, 192, false, true],
    [true, 3, 191, false, false],
    [true, 3, 168, true, true],
    [true, 3, 167, true, false],
    [true, 3, 180, false, false],
    [true, 0, 400, false, false],
    [false, 3, 400, true, false],
  ])("enabled %s, %i items, %i px from the edge, shown %s → %s", (enabled, items, distance, now, shown) => {
    expect(marginShown(enabled, items, distance, now)).toBe(shown);
  });

  it.each([
    [[-300, -100, 5, 40], 2],
    [[-300, -100, 9, 40], 1],
    [[20, 40], 0],
    [[-50, -40, -30], 2],
  ])("the current heading of tops %j is %i", (tops, current) => {
    expect(currentHeading(tops)).toBe(current);
  });

  it.each([
    [0, 20, 0],
    [3, 20, 0],
    [10, 20, 7 * MARGIN_ROW_PX],
    [19, 20, 13 * MARGIN_ROW_PX],
    [4, 5, 0],
  ])("row %i of %i is centred at %i px", (current, count, offset) => {
    expect(centredOffset(current, count)).toBe(offset);
  });
});
