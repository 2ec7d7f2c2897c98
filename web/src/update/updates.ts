// Update checks: the application's identity, when to ask the native updater, and the notices that
// tell the user what happened ("update" is their shared key, so each replaces the last).

import { call, handle, readSettings, patchSettings, type Settings } from "../lib/native";
import { showNotice, type NoticeInput } from "../lib/notices";
import { translate } from "../lib/i18n";

export interface AppIdentity {
  channel: "release";
  productName: string;
  updates: boolean;
}

export type AttemptOutcome =
  | { outcome: "installed"; version: string }
  | { outcome: "no_update" }
  | { outcome: "unreachable"; per_source: string[] }
  | { outcome: "failed"; version: string; first: string; platform: string; per_source: string[] };

export const CHECK_SPACING_MS = 86_400_000;
export const FAILURE_NOTICE_SPACING_MS = 604_800_000;
export const UPDATE_NOTICE_KEY = "update";
export const MIRROR_DOWNLOADS = "https://updates.fenwold.com/tarnwick/latest/";
export const WEBSITE_DOWNLOADS = "https://fenwold.com/tarnwick/#download";

const FALLBACK_IDENTITY: AppIdentity = { channel: "release", productName: "Tarnwick", updates: true };

/** Reads an `app_channel` answer; anything misshapen is the default identity. */
export function readIdentity(answer: unknown): AppIdentity {
  if (answer === null || typeof answer !== "object") return { ...FALLBACK_IDENTITY };
  const a = answer as Record<string, unknown>;
  if (a.channel !== "release" || typeof a.productName !== "string") return { ...FALLBACK_IDENTITY };
  return { channel: "release", productName: a.productName, updates: a.updates !== false };
}

let identityPromise: Promise<AppIdentity> | null = null;
export function appIdentity(): Promise<AppIdentity> {
  identityPromise ??= call<unknown>("app_channel", undefined, { onError: "log" }, null).then(readIdentity);
  return identityPromise;
}
export async function appChannel(): Promise<"release"> {
  return (await appIdentity()).channel;
}

/**
 * Gives the window the identity's product name as its title, through the shell; a failure is
 * logged with the label "window title".
 */
export function applyWindowTitle(identity: () => Promise<AppIdentity> = appIdentity): Promise<void> {
  return handle(
    async () => {
      const { productName } = await identity();
      await call("window_set_title", { title: productName }, { onError: "throw" });
    },
    { onError: "log" },
    "window title",
  );
}

/** The manual download page for a failure: on Linux the failed version's payload archive. */
export function manualDownloadUrl(first: string, platform: string, version: string): string {
  const files: Record<string, string> = {
    macos: "Tarnwick.dmg",
    linux: `Tarnwick-${version}-linux-x86_64.tar.gz`,
    windows: "Tarnwick-setup.exe",
  };
  if (first === "mirror" && Object.prototype.hasOwnProperty.call(files, platform)) return MIRROR_DOWNLOADS + files[platform];
  return WEBSITE_DOWNLOADS;
}

/** A recorded failure notice, or null when the setting is misshapen. */
export function readFailNotice(value: unknown): { version: string; shown_at: number } | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== "string" || typeof v.shown_at !== "number" || !Number.isFinite(v.shown_at)) return null;
  return { version: v.version, shown_at: v.shown_at };
}

export interface UpdateDeps {
  identity: () => Promise<AppIdentity>;
  attempt: () => Promise<AttemptOutcome | null>;
  now: () => number;
  show: (n: NoticeInput) => void;
  readSettings: () => Promise<Settings>;
  patchSettings: (patch: Record<string, unknown>) => Promise<unknown>;
  debug: (...args: unknown[]) => void;
  logError: (label: string, e: unknown) => void;
}

export interface UpdateState {
  lastCheck: number | null;
  checking: boolean;
  installed: boolean;
  manualDownload: { first: string; platform: string; version: string } | null;
}

export class Updates {
  readonly state: UpdateState = { lastCheck: null, checking: false, installed: false, manualDownload: null };
  constructor(private readonly deps: UpdateDeps) {}

  /** Checks unless one is running, an update is installed, or the last check began within 24 h. */
  async maybeCheck(): Promise<void> {
    const s = this.state;
    if (s.checking || s.installed) return;
    const now = this.deps.now();
    if (s.lastCheck !== null && now - s.lastCheck < CHECK_SPACING_MS) return;
    s.lastCheck = now;
    s.checking = true;
    try {
      await this.check();
    } finally {
      s.checking = false;
    }
  }

  private async check(): Promise<void> {
    const outcome = await this.deps.attempt();
    if (outcome === null || typeof outcome !== "object") return;
    switch (outcome.outcome) {
      case "installed":
        this.state.installed = true;
        this.deps.show({
          kind: "info",
          msg: translate("update.ready"),
          key: UPDATE_NOTICE_KEY,
          dismissible: false,
          ttl: null,
          action: { label: translate("update.restart"), command: "update.restart" },
        });
        return;
      case "unreachable":
        this.deps.debug("updater: unreachable", outcome.per_source);
        return;
      case "failed":
        this.deps.debug("updater: v" + outcome.version + " failed", outcome.per_source);
        try {
          await this.failureNotice(outcome);
        } catch (e) {
          this.deps.logError("update failure notice", e);
        }
        return;
      default:
        return;
    }
  }

  private async failureNotice(o: Extract<AttemptOutcome, { outcome: "failed" }>): Promise<void> {
    const settings = await this.deps.readSettings();
    const now = this.deps.now();
    const last = readFailNotice(settings.update_fail_notice);
    if (last && last.version === o.version && now - last.shown_at < FAILURE_NOTICE_SPACING_MS) return;
    this.state.manualDownload = { first: o.first, platform: o.platform, version: o.version };
    this.deps.show({
      kind: "info",
      msg: translate("update.failed", { version: o.version }),
      key: UPDATE_NOTICE_KEY,
      dismissible: true,
      ttl: null,
      action: { label: translate("update.downloadManually"), command: "update.downloadManually" },
    });
    await this.deps.patchSettings({ update_fail_notice: { version: o.version, shown_at: now } });
  }

  /** Installs the checks: now, on focus and when the page becomes visible. Returns the clean-up. */
  start(target: { addEventListener: Window["addEventListener"]; removeEventListener: Window["removeEventListener"] }, doc: Document): () => void {
    let stopped = false;
    const onFocus = () => void this.maybeCheck();
    const onVisible = () => {
      if (doc.visibilityState === "visible") void this.maybeCheck();
    };
    void this.deps.identity().then((id) => {
      if (stopped || !id.updates) return;
      void this.maybeCheck();
      target.addEventListener("focus", onFocus);
      doc.addEventListener("visibilitychange", onVisible);
    });
    return () => {
      stopped = true;
      target.removeEventListener("focus", onFocus);
      doc.removeEventListener("visibilitychange", onVisible);
    };
  }
}

export const updates = new Updates({
  identity: appIdentity,
  attempt: () => call<AttemptOutcome | null>("update_attempt", undefined, { onError: "log" }, null),
  now: () => Date.now(),
  show: (n) => showNotice(n),
  readSettings,
  patchSettings,
  debug: (...args) => console.debug(...args),
  logError: (label, e) => console.error(`[twick] ${label}:`, e),
});

export function startUpdateChecks(): () => void {
  return updates.start(window, document);
}
