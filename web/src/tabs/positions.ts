// Remembered cursor and scroll positions per document, inside each home's memory. Key order is
// recency (most recent last); at most 200 entries, the oldest dropped first.

import type { HomeMemory, Position } from "../homes/memory";

export const MAX_POSITIONS = 200;

export function samePosition(a: Position | undefined, b: Position): boolean {
  return !!a && a.anchor === b.anchor && a.head === b.head && a.top === b.top;
}

/**
 * The positions after recording one; null when nothing changes (the entry is equal and already
 * the most recent). `moved` tells whether the path was not already the most recent.
 */
export function withPosition(
  positions: Record<string, Position>,
  path: string,
  pos: Position,
): { positions: Record<string, Position>; moved: boolean } | null {
  const keys = Object.keys(positions);
  const last = keys[keys.length - 1];
  if (last === path && samePosition(positions[path], pos)) return null;
  const next: Record<string, Position> = {};
  for (const k of keys) if (k !== path) next[k] = positions[k];
  next[path] = { anchor: pos.anchor, head: pos.head, top: pos.top };
  const all = Object.keys(next);
  for (let i = 0; i < all.length - MAX_POSITIONS; i++) delete next[all[i]];
  return { positions: next, moved: last !== path };
}

/** Clamps a remembered position to a text length. */
export function clampPosition(pos: Position, length: number): Position {
  const c = (n: number) => Math.max(0, Math.min(length, n));
  return { anchor: c(pos.anchor), head: c(pos.head), top: c(pos.top) };
}

/** Positions without the entries at or under a path. */
export function withoutPositions(positions: Record<string, Position>, path: string): Record<string, Position> {
  const next: Record<string, Position> = {};
  for (const [k, v] of Object.entries(positions)) if (!(k === path || k.startsWith(path + "/"))) next[k] = v;
  return next;
}

/**
 * Positions with the entries at or under `from` moved to the same place under `to` (a rename or
 * move), keeping the order of recency. A moved entry replaces one already kept under its new path.
 */
export function withMovedPositions(
  positions: Record<string, Position>,
  from: string,
  to: string,
): Record<string, Position> {
  const moved = (k: string) => k === from || k.startsWith(from + "/");
  const target = (k: string) => (moved(k) ? to + k.slice(from.length) : k);
  const incoming = new Set(Object.keys(positions).filter(moved).map(target));
  const next: Record<string, Position> = {};
  for (const [k, v] of Object.entries(positions)) {
    if (!moved(k) && incoming.has(k)) continue;
    next[target(k)] = v;
  }
  return next;
}

export function positionsOf(memory: HomeMemory | null): Record<string, Position> {
  return memory?.positions ?? {};
}
