// Test fixture: a home's memory record with nothing remembered yet, for tests that only need a
// home to exist. Fields a test cares about are passed in `over`.
import type { HomeMemory } from "./memory";

export function homeMemory(root: string, over: Partial<HomeMemory> = {}): HomeMemory {
  return {
    root,
    kind: "opened",
    tabs: [],
    activePath: null,
    expandedDirs: [],
    sidebar: { open: false, width: 224 },
    addedAt: 1,
    lastActive: 1,
    ...over,
  };
}
