import { describe, expect, it } from "vitest";
import { emptyLayout } from "./panelEmpty";

describe("panel empty state layout", () => {
  it.each([
    [150, 0, true, true, { tier: "full", icon: true, hint: true, secondary: true, title: true }],
    [149, 0, true, false, { tier: "compact", icon: false, hint: true, secondary: false, title: true }],
    [60, 0, true, true, { tier: "compact", icon: false, hint: false, secondary: false, title: false }],
    [300, 3, false, false, { tier: "compact", icon: false, hint: false, secondary: false, title: true }],
    [352, 3, false, false, { tier: "full", icon: true, hint: false, secondary: false, title: true }],
    [180, 3, true, false, { tier: "minimal", icon: false, hint: true, secondary: false, title: true }],
    [100, 3, true, true, { tier: "minimal", icon: false, hint: true, secondary: false, title: true }],
    [Infinity, 2, true, true, { tier: "full", icon: true, hint: true, secondary: true, title: true }],
  ] as const)("%s px with %i choices (hint %s, secondary %s)", (height, choices, hint, secondary, want) => {
    expect(emptyLayout(height, { choices, hint, secondary })).toEqual(want);
  });
});
