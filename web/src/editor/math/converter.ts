// The math converter: TeX to MathML, loaded on first need. Until it has loaded, math shows as
// source; when it has, every editor that asked is told to rebuild its preview. A failed load is
// logged and tried again on the next need.

import { StateEffect } from "@codemirror/state";
import { report } from "../../lib/native";

/** Dispatched to every editor when the converter has loaded: previews rebuild their math. */
export const mathLoaded = StateEffect.define<null>();

type Converter = (tex: string, display: boolean) => string;

let converter: Converter | null = null;
let loading: Promise<void> | null = null;
const waiting = new Set<() => void>();

/** The loader, replaceable in tests. */
let load: () => Promise<Converter> = () => import("./temml").then((m) => m.renderTex);

export function setMathLoader(fn: (() => Promise<Converter>) | null): void {
  load = fn ?? (() => import("./temml").then((m) => m.renderTex));
  converter = null;
  loading = null;
}

export function mathReady(): boolean {
  return converter !== null;
}

/** Loads the converter when it is not loaded yet; `onReady` runs once it has (not when it already was). */
export function ensureMath(onReady?: () => void): void {
  if (converter) return;
  if (onReady) waiting.add(onReady);
  if (loading) return;
  loading = load().then(
    (c) => {
      converter = c;
      loading = null;
      const all = [...waiting];
      waiting.clear();
      for (const fn of all) fn();
    },
    (e) => {
      loading = null;
      report(e, { onError: "log" }, "math converter load");
    },
  );
}

/** MathML for TeX, or null while the converter is not loaded; throws on invalid TeX. */
export function renderMath(tex: string, display: boolean): string | null {
  return converter ? converter(tex, display) : null;
}
