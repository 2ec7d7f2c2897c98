// Whether spelling is on: the `check_spelling` setting holds and the native side says it can
// check spelling (the capabilities answer carries `spellCheck` true; absent means it cannot).
// Read once per page when the first editor wants to know, and followed through settings changes.

import { call, onSettingsChanged, readSettings } from "../../lib/native";
import type { Unlisten } from "../../lib/ipc";

let setting = false;
let capable = false;
let started = false;
let stopListening: Unlisten | null = null;
const listeners = new Set<() => void>();

function settle(nextSetting: boolean, nextCapable: boolean): void {
  const before = setting && capable;
  setting = nextSetting;
  capable = nextCapable;
  const after = setting && capable;
  if (before !== after) for (const l of [...listeners]) l();
}

export function spellingOn(): boolean {
  return setting && capable;
}

/** Calls `listener` whenever spelling switches on or off; returns the clean-up. */
export function onSpellingSwitch(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const settingOf = (s: unknown) => s !== null && typeof s === "object" && (s as { check_spelling?: unknown }).check_spelling === true;

/** Reads the setting and the capability once per page and follows the setting from then on. */
export function startSpelling(): void {
  if (started) return;
  started = true;
  void readSettings().then(
    (s) => settle(settingOf(s), capable),
    (e) => console.error("[twick] read the spell-check setting:", e),
  );
  void call<unknown>("capabilities", undefined, { onError: "log" }).then((c) => {
    const can = c !== null && typeof c === "object" && (c as { spellCheck?: unknown }).spellCheck === true;
    settle(setting, can);
  });
  onSettingsChanged((s) => settle(settingOf(s), capable)).then(
    (u) => (started ? (stopListening = u) : u()),
    (e) => console.error("[twick] follow the spell-check setting:", e),
  );
}

/** Forgets everything read, so that the next editor reads again (tests). */
export function resetSpellingSwitch(): void {
  stopListening?.();
  stopListening = null;
  started = false;
  setting = false;
  capable = false;
}
