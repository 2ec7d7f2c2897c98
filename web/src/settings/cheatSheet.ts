// The cheat sheet's rows by group, filtered by the palette's fuzzy score.

import { keyLabel, type ShortcutGroup, type ShortcutRow } from "../lib/commands";
import { fuzzyScore } from "../lib/fuzzy";

export const GROUP_ORDER: readonly ShortcutGroup[] = ["navigation", "editing", "file", "view", "app"];

export interface SheetGroup {
  group: ShortcutGroup;
  rows: ShortcutRow[];
}

/** The groups that hold rows matching `query`, in the fixed order; rows keep their order. */
export function sheetGroups(rows: readonly ShortcutRow[], query: string): SheetGroup[] {
  const q = query.trim();
  const kept = q === "" ? rows : rows.filter((r) => fuzzyScore(q, r.label) !== null);
  return GROUP_ORDER.map((group) => ({ group, rows: kept.filter((r) => r.group === group) })).filter((g) => g.rows.length > 0);
}

/** The combos of a row as key-cap texts with the separators between them. */
export function comboParts(row: ShortcutRow, label: (combo: string) => string = (c) => keyLabel(c)): string[] {
  const sep = row.separator === "range" ? "–" : "/";
  const out: string[] = [];
  row.combos.forEach((c, i) => {
    if (i > 0) out.push(sep);
    out.push(label(c));
  });
  return out;
}
