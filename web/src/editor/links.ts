// The external link opener: every link the interface follows outside itself goes through the
// application's `open_external`, which opens web and mail links at once, asks before other schemes
// and refuses unsafe ones; a refusal is shown as an information notice saying why.

import { invoke } from "../lib/ipc";
import { report } from "../lib/native";
import { showNotice } from "../lib/notices";
import { translate, type TranslationKey } from "../lib/i18n";

export type OpenResult = "opened" | "refused" | "cancelled" | "failed";

const REFUSALS: Record<string, TranslationKey> = {
  scheme: "externalOpen.refusedScheme",
  path: "externalOpen.refusedPath",
  malformed: "externalOpen.refusedMalformed",
  invisible: "externalOpen.refusedInvisible",
  tooLong: "externalOpen.refusedTooLong",
};

export async function openExternal(url: string): Promise<OpenResult> {
  let outcome: unknown;
  try {
    outcome = await invoke("open_external", { url });
  } catch (e) {
    report(e, { key: "external-open" }, "open external");
    return "failed";
  }
  const o = outcome !== null && typeof outcome === "object" ? (outcome as { outcome?: unknown; reason?: unknown; scheme?: unknown }) : {};
  if (o.outcome === "opened") return "opened";
  if (o.outcome === "cancelled") return "cancelled";
  if (o.outcome === "refused") {
    const key = REFUSALS[typeof o.reason === "string" ? o.reason : "malformed"] ?? REFUSALS.malformed;
    showNotice({ kind: "info", msg: translate(key, { scheme: typeof o.scheme === "string" ? o.scheme : "" }), key: "external-open" });
    return "refused";
  }
  report(new Error("malformed answer of open_external"), { key: "external-open" }, "open external");
  return "failed";
}
