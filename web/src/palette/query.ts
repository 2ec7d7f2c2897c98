// What the palette's query asks for, and the ranking it does on every committed change.

import { fuzzyScoreLower } from "../lib/fuzzy";

export type PaletteMode = "default" | "workspace";
export type QueryKind = "commands" | "outline" | "path" | "files";

/** A leading full-width "》" is typed for ">" on some keyboards. */
export function normalizeQuery(query: string): string {
  return query.startsWith("》") ? ">" + query.slice(1) : query;
}

/** The kind of a query and the text it searches for. */
export function queryKind(query: string, mode: PaletteMode): { kind: QueryKind | "workspaces"; text: string } {
  const q = normalizeQuery(query);
  if (mode === "workspace") return { kind: "workspaces", text: q.trim() };
  if (q.startsWith(">")) return { kind: "commands", text: q.slice(1).trim() };
  if (q.startsWith("@")) return { kind: "outline", text: q.slice(1).trim() };
  if (q.startsWith("/") || q.startsWith("~")) return { kind: "path", text: q.trim() };
  return { kind: "files", text: q.trim() };
}

/**
 * The typed path made absolute: "~" and "~/…" against the user's home folder, an absolute path as
 * written, both normalised. Null for anything that names no absolute path: "~other", relative
 * forms, a NUL, or "~" while the home folder is not known.
 */
export function expandPath(text: string, homeFolder: string | null): string | null {
  if (text.includes("\0")) return null;
  let path: string;
  if (text === "~" || text.startsWith("~/")) {
    if (!homeFolder) return null;
    path = homeFolder + text.slice(1);
  } else if (text.startsWith("/")) {
    path = text;
  } else {
    return null;
  }
  const parts: string[] = [];
  for (const p of path.split("/")) {
    if (p === "" || p === ".") continue;
    if (p === "..") parts.pop();
    else parts.push(p);
  }
  return "/" + parts.join("/");
}

/**
 * The `cap` best items by score, best first, equal scores in input order. Keys are lower-cased by
 * the caller once per list; only the kept items are ever sorted.
 */
export function topRanked<T>(items: readonly T[], query: string, keyOf: (item: T) => string, cap: number): T[] {
  if (query === "") return items.slice(0, cap);
  const q = query.toLowerCase();
  // A small sorted window of the best so far (descending score, then input order).
  const best: { item: T; score: number; i: number }[] = [];
  for (let i = 0; i < items.length; i++) {
    const score = fuzzyScoreLower(q, keyOf(items[i]));
    if (score === null) continue;
    if (best.length === cap && score <= best[cap - 1].score) continue;
    let at = best.length;
    while (at > 0 && best[at - 1].score < score) at--;
    best.splice(at, 0, { item: items[i], score, i });
    if (best.length > cap) best.pop();
  }
  return best.map((b) => b.item);
}

/** The note name the create line offers for a search text: ".md" appended unless it has an extension. */
export function createName(text: string): string {
  const base = text.slice(text.lastIndexOf("/") + 1);
  return /\.[^.]+$/.test(base) ? text : `${text}.md`;
}

/**
 * Commands for the empty command query: grouped by command group, the groups in the order of
 * their first command, the commands of a group in registration order.
 */
export function groupedByFirst<T extends { group: string }>(commands: readonly T[]): T[] {
  const groups = new Map<string, T[]>();
  for (const c of commands) {
    const list = groups.get(c.group);
    if (list) list.push(c);
    else groups.set(c.group, [c]);
  }
  return [...groups.values()].flat();
}
