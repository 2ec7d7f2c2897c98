// The fuzzy score shared by the command palette and the shortcut cheat sheet.

const BOUNDARY = new Set(["/", " ", "-", "_", "."]);

/** The score of `query` against `candidate`, or null when the candidate does not match. */
export function fuzzyScore(query: string, candidate: string): number | null {
  return fuzzyScoreLower(query.toLowerCase(), candidate.toLowerCase(), candidate.length);
}

/**
 * `fuzzyScore` of a query and a candidate both already lower-cased, for callers that lower-case a
 * long list once rather than on every keystroke; `length` is the candidate's own length.
 */
export function fuzzyScoreLower(q: string, c: string, length: number = c.length): number | null {
  if (q === "") return 0;
  const baseStart = c.lastIndexOf("/") + 1;
  let pos = 0;
  let prev = -2;
  let score = 0;
  for (const ch of q) {
    const hit = c.indexOf(ch, pos);
    if (hit < 0) return null;
    score += hit >= baseStart ? 2 : 1;
    if (hit === prev + 1) score += 3;
    if (hit === 0 || BOUNDARY.has(c[hit - 1])) score += 2;
    prev = hit;
    pos = hit + ch.length;
  }
  return score - 0.01 * length;
}

/** The items whose key matches `query`, best first; equal scores keep their order. */
export function fuzzyRank<T>(items: readonly T[], query: string, keyOf: (item: T) => string): T[] {
  if (query === "") return [...items];
  const scored: { item: T; score: number; i: number }[] = [];
  items.forEach((item, i) => {
    const score = fuzzyScore(query, keyOf(item));
    if (score !== null) scored.push({ item, score, i });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.map((s) => s.item);
}
