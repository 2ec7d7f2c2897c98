// Parked editor states: the complete state of recently left documents (text, selection, undo
// history, folding) with a scroll snapshot, so that switching back keeps everything. At most 19
// are kept; parking one more drops the least recently parked. Beside it, each path's leave mark
// says what happens when the editor leaves it: "park" (the default), "close" or "delete".

export type LeaveMark = "park" | "close" | "delete";
export const MAX_PARKED = 19;

export class ParkedStates<S> {
  private states = new Map<string, S>();
  private marks = new Map<string, LeaveMark>();

  park(path: string, state: S): void {
    this.states.delete(path);
    this.states.set(path, state);
    while (this.states.size > MAX_PARKED) {
      const oldest = this.states.keys().next().value as string;
      this.states.delete(oldest);
    }
  }

  /** Takes a parked state out of the cache. */
  take(path: string): S | undefined {
    const s = this.states.get(path);
    this.states.delete(path);
    return s;
  }

  has(path: string): boolean {
    return this.states.has(path);
  }

  drop(path: string): void {
    this.states.delete(path);
  }

  mark(path: string, mark: LeaveMark): void {
    if (mark === "park") this.marks.delete(path);
    else this.marks.set(path, mark);
  }

  /** Reads the leave mark and resets it. */
  takeMark(path: string): LeaveMark {
    const m = this.marks.get(path) ?? "park";
    this.marks.delete(path);
    return m;
  }

  /** Moves states and marks at or under a path to a new prefix (a rename or move). */
  remap(from: string, to: string): void {
    const move = <V>(m: Map<string, V>) => {
      for (const [k, v] of [...m]) {
        if (k === from || k.startsWith(from + "/")) {
          m.delete(k);
          m.set(to + k.slice(from.length), v);
        }
      }
    };
    move(this.states);
    move(this.marks);
  }

  paths(): string[] {
    return [...this.states.keys()];
  }
}
