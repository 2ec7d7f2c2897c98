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
 * The places of the `cap` best keys by score, best first, equal scores in input order. The keys are
 * lower-cased by the caller once per list; only the kept places are ever sorted.
 */
export function topRanked(keys: readonly string[], query: string, cap: number): number[] {
  if (cap <= 0) return [];
  if (query === "") return keys.slice(0, cap).map((_k, i) => i);
  const q = query.toLowerCase();
  // A small sorted window of the best so far (descending score, then input order).
  const places: number[] = [];
  const scores: number[] = [];
  for (let i = 0; i < keys.length; i++) {
    const score = fuzzyScoreLower(q, keys[i]);
    if (score === null) continue;
    const n = places.length;
    if (n === cap && score <= scores[n - 1]) continue;
    let at = n === cap ? n - 1 : n;
    while (at > 0 && scores[at - 1] < score) {
      scores[at] = scores[at - 1];
      places[at] = places[at - 1];
      at--;
    }
    scores[at] = score;
    places[at] = i;
  }
  return places;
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
