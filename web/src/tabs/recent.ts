// Recently opened documents: newest first, no duplicates, at most 20, under "tw.ui.recentFiles".

import type { KeyValue } from "../homes/memory";

export const RECENT_KEY = "tw.ui.recentFiles";
export const MAX_RECENT = 20;

export function readRecent(kv: KeyValue): string[] {
  try {
    const v: unknown = JSON.parse(kv.get(RECENT_KEY) ?? "[]");
    if (!Array.isArray(v)) return [];
    return v.filter((x): x is string => typeof x === "string");
  } catch {
    return [];
  }
}

export function pushRecent(kv: KeyValue, path: string): void {
  const next = [path, ...readRecent(kv).filter((p) => p !== path)].slice(0, MAX_RECENT);
  try {
    kv.set(RECENT_KEY, JSON.stringify(next));
  } catch {
    // Not kept.
  }
}
