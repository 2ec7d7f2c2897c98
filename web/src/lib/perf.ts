// Start-up timing: marks on the page's clock (which starts when navigation starts), mirrored on
// the performance timeline as "tw:<name>", and the start-up report sent to the native log.

import { insideShell } from "./ipc";
import { call } from "./native";

const marks = new Map<string, number>();

export function perfMark(name: string): void {
  marks.set(name, performance.now());
  try {
    performance.mark("tw:" + name);
  } catch {
    // A timeline without marks changes nothing here.
  }
}

export function perfMarks(): ReadonlyMap<string, number> {
  return marks;
}

export function perfLine(text: string): void {
  if (insideShell) void call("perf_log", { line: text }, { onError: "ignore" });
  else console.info(text);
}

let reported: Promise<void> | null = null;

/** Builds the two report lines from the marks, the kind and the offset of navigation after process start. */
export function startupLines(kind: "cold" | "hot", offset: number, recorded: ReadonlyMap<string, number>): string[] {
  const sorted = [...recorded.entries()].sort((a, b) => a[1] - b[1]);
  if (sorted.length === 0) return [];
  const value = (t: number) => Math.round(t) + (kind === "hot" ? 0 : offset);
  const list = sorted.map(([name, t]) => `${name}=${value(t)}`).join(" ");
  if (kind === "cold") {
    return [
      `[perf.startup] COLD — webview navigation began ${offset} ms after process start`,
      `[perf.startup] (ms since process start) ${list}`,
    ];
  }
  const visible = recorded.get("content-visible") ?? recorded.get("editor-ready") ?? 0;
  return [
    `[perf.startup] HOT (resident reopen) — reopen→content-visible ${Math.round(visible)} ms`,
    `[perf.startup] (ms since reopen (webview nav)) ${list}`,
  ];
}

/** Sends the start-up report once per page load, after the current task. */
export function startupReport(): Promise<void> {
  if (reported) return reported;
  reported = new Promise<void>((resolve) => setTimeout(resolve, 0)).then(async () => {
    const [elapsed, kind] = await Promise.all([
      call<number>("startup_elapsed_ms", undefined, { onError: "ignore" }),
      call<string>("startup_kind", undefined, { onError: "ignore" }),
    ]);
    let offset = 0;
    let k: "cold" | "hot" = "cold";
    if (typeof elapsed === "number" && (kind === "cold" || kind === "hot")) {
      offset = Math.max(0, Math.round(elapsed - performance.now()));
      k = kind;
    }
    for (const line of startupLines(k, offset, marks)) perfLine(line);
  });
  return reported;
}
