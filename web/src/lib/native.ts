// Every native call of the interface goes through `call` (or `handle` for other promises), and
// states what a failure does: "throw" rejects, "log" writes to the console, "ignore" does
// nothing, and "notify" (the default, also for any unknown value) raises an error notice.

import { invoke, listen, type Unlisten } from "./ipc";
import { hasKey, translate } from "./i18n";
import { showNotice } from "./notices";

export type OnError = "throw" | "log" | "ignore" | "notify";

export interface CallOptions {
  onError?: OnError | string;
  key?: string;
  about?: string;
}

/** Turns any error into the text shown to the user. */
export function errorText(error: unknown): string {
  if (error !== null && typeof error === "object" && typeof (error as { code?: unknown }).code === "string") {
    const { code, params } = error as { code: string; params?: unknown };
    const p = params !== null && typeof params === "object" ? (params as Record<string, unknown>) : {};
    const key = "err." + code;
    if (code !== "unknown" && hasKey(key)) return translate(key, stringParams(p));
    const detail = Object.keys(p).length > 0 ? `${code} ${JSON.stringify(p)}` : code;
    return translate("err.unknown", { detail });
  }
  if (error instanceof Error) {
    return translate("err.unknown", { detail: error.message !== "" ? error.message : error.name });
  }
  if (typeof error === "string") return translate("err.unknown", { detail: error });
  return translate("err.unknown", { detail: String(error) });
}

function stringParams(p: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(p)) out[k] = typeof v === "string" ? v : JSON.stringify(v);
  return out;
}

export function report(error: unknown, options: CallOptions | undefined, label: string): void {
  const mode = options?.onError;
  if (mode === "ignore") return;
  if (mode === "log") {
    console.error(`[twick] ${label}:`, error);
    return;
  }
  showNotice({ kind: "error", msg: errorText(error), key: options?.key, about: options?.about });
}

export function handle<T>(promise: Promise<T> | (() => Promise<T>), options: CallOptions & { onError: "throw" }, label: string): Promise<T>;
export function handle<T>(promise: Promise<T> | (() => Promise<T>), options: CallOptions | undefined, label: string, fallback: T): Promise<T>;
export function handle<T>(promise: Promise<T> | (() => Promise<T>), options: CallOptions | undefined, label: string): Promise<T | undefined>;
export function handle<T>(
  promise: Promise<T> | (() => Promise<T>),
  options: CallOptions | undefined,
  label: string,
  fallback?: T,
): Promise<T | undefined> {
  let p: Promise<T>;
  try {
    p = typeof promise === "function" ? promise() : promise;
  } catch (e) {
    p = Promise.reject(e);
  }
  if (options?.onError === "throw") return p;
  return p.then(
    (v) => v,
    (e) => {
      report(e, options, label);
      return fallback;
    },
  );
}

export function call<T>(cmd: string, args: Record<string, unknown> | undefined, options: CallOptions & { onError: "throw" }): Promise<T>;
export function call<T>(cmd: string, args: Record<string, unknown> | undefined, options: CallOptions | undefined, fallback: T): Promise<T>;
export function call<T>(cmd: string, args?: Record<string, unknown>, options?: CallOptions): Promise<T | undefined>;
export function call<T>(
  cmd: string,
  args?: Record<string, unknown>,
  options?: CallOptions,
  fallback?: T,
): Promise<T | undefined> {
  return handle<T>(() => invoke<T>(cmd, args), options, cmd, fallback as T);
}

// Settings access. The settings record belongs to the native side; these are the only three ways
// the interface reads, changes and follows it.
export type Settings = Record<string, unknown> & {
  resident: boolean;
  language: string | null;
  theme: "light" | "dark" | null;
};

export function readSettings(): Promise<Settings> {
  return call<Settings>("get_settings", undefined, { onError: "throw" });
}

export function patchSettings(patch: Record<string, unknown>): Promise<Settings> {
  return call<Settings>("patch_settings", { patch }, { onError: "throw" });
}

export function onSettingsChanged(cb: (settings: Settings) => void): Promise<Unlisten> {
  return listen<Settings>("tw:settings-changed", cb);
}
