// The web view's local storage. Every key of the interface begins with "tw.". Storage that is
// full, disabled or holds malformed values never stops the interface: reads fall back to the
// default and writes are dropped.

export function readStored<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

export function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Full or disabled storage: the value is simply not kept.
  }
}

/** Plain-text values (the theme mirror) are stored without JSON quoting. */
export function readStoredText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStoredText(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Ignored, as for JSON values.
  }
}
