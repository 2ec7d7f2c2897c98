// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

import { createIpcDouble } from "../lib/ipcDouble";
import { currentIpcBackend, setIpcBackend } from "../lib/ipc";

import type { NoticeInput } from "../lib/notices";
import type { Settings } from "../lib/native";
import {
  CHECK_SPACING_MS,
  FAILURE_NOTICE_SPACING_MS,
  applyWindowTitle,
  manualDownloadUrl,
  readFailNotice,
  readIdentity,
  Updates,
  type AttemptOutcome,
  type AppIdentity,
} from "./updates";

const HOUR = 3_600_000;

function harness(outcomes: (AttemptOutcome | null)[], identity: AppIdentity = { channel: "release", productName: "Tarnwick", updates: true }) {
  let now = 1_000_000;
  const shown: NoticeInput[] = [];
  const patches: Record<string, unknown>[] = [];
  let settings: Settings = { resident: true, language: null, theme: null, update_fail_notice: null };
  let attempts = 0;
  const u = new Updates({
    identity: () => Promise.resolve(identity),
    attempt: () => {
      attempts++;
      return Promise.resolve(outcomes.length > 1 ? outcomes.shift()! : outcomes[0]);
    },
    now: () => now,
    show: (n) => shown.push(n),
    readSettings: () => Promise.resolve(settings),
    patchSettings: (p) => {
      patches.push(p);
      settings = { ...settings, ...p };
      return Promise.resolve(settings);
    },
    debug: () => {},
    logError: () => {},
  });
  return {
    u,
    shown,
    patches,
    advance: (ms: number) => (now += ms),
    attempts: () => attempts,
  };
}

describe("update checks", () => {
  it("spaces checks 24 hours apart, counting from when a check began", async () => {
    const h = harness([{ outcome: "no_update" }]);
    await h.u.maybeCheck();
    h.advance(CHECK_SPACING_MS - 1);
    await h.u.maybeCheck();
    expect(h.attempts()).toBe(1);
    h.advance(1);
    await h.u.maybeCheck();
    expect(h.attempts()).toBe(2);
  });

  it("runs one check at a time and none after an installed update", async () => {
    const h = harness([{ outcome: "installed", version: "2.0.0" }]);
    await Promise.all([h.u.maybeCheck(), h.u.maybeCheck()]);
    expect(h.attempts()).toBe(1);
    expect(h.shown).toEqual([
      expect.objectContaining({ msg: "A new version is ready", key: "update", dismissible: false, action: { label: "Restart to update", command: "update.restart" } }),
    ]);
    h.advance(CHECK_SPACING_MS * 3);
    await h.u.maybeCheck();
    expect(h.attempts()).toBe(1);
  });

  it("announces a failed version at most once a week, another version at once", async () => {
    const fail = (version: string): AttemptOutcome => ({ outcome: "failed", version, first: "github", platform: "linux", per_source: [] });
    const h = harness([fail("1.2.3"), fail("1.2.3"), fail("1.2.4"), fail("1.2.4")]);
    await h.u.maybeCheck();
    expect(h.shown.map((n) => n.msg)).toEqual(["Couldn't download the update to v1.2.3."]);
    expect(h.patches).toEqual([{ update_fail_notice: { version: "1.2.3", shown_at: 1_000_000 } }]);
    expect(h.u.state.manualDownload).toEqual({ first: "github", platform: "linux", version: "1.2.3" });
    h.advance(CHECK_SPACING_MS + HOUR);
    await h.u.maybeCheck();
    expect(h.shown).toHaveLength(1);
    h.advance(CHECK_SPACING_MS);
    await h.u.maybeCheck();
    expect(h.shown.map((n) => n.msg)).toEqual(["Couldn't download the update to v1.2.3.", "Couldn't download the update to v1.2.4."]);
    h.advance(FAILURE_NOTICE_SPACING_MS);
    await h.u.maybeCheck();
    expect(h.shown).toHaveLength(3);
  });

  it("shows nothing for unreachable sources, no update, or a failed call", async () => {
    for (const o of [{ outcome: "unreachable", per_source: ["x"] } as AttemptOutcome, { outcome: "no_update" } as AttemptOutcome, null]) {
      const h = harness([o]);
      await h.u.maybeCheck();
      expect(h.shown).toEqual([]);
      expect(h.u.state.checking).toBe(false);
    }
  });

  it("does not check when the installation does not update itself", async () => {
    const h = harness([{ outcome: "no_update" }], { channel: "release", productName: "Tarnwick", updates: false });
    const target = new EventTarget();
    const stop = h.u.start(target as unknown as Window, document);
    await Promise.resolve();
    await Promise.resolve();
    target.dispatchEvent(new Event("focus"));
    await Promise.resolve();
    expect(h.attempts()).toBe(0);
    stop();
  });

  it("checks at start and on focus once the spacing has passed", async () => {
    const h = harness([{ outcome: "no_update" }]);
    const target = new EventTarget();
    const stop = h.u.start(target as unknown as Window, document);
    await new Promise((r) => setTimeout(r, 0));
    expect(h.attempts()).toBe(1);
    target.dispatchEvent(new Event("focus"));
    expect(h.attempts()).toBe(1);
    h.advance(CHECK_SPACING_MS);
    target.dispatchEvent(new Event("focus"));
    expect(h.attempts()).toBe(2);
    stop();
  });
});

describe("identity, download page and records", () => {
  it("reads identities", () => {
    expect(readIdentity({ channel: "release", productName: "X", updates: false })).toEqual({ channel: "release", productName: "X", updates: false });
    expect(readIdentity({ channel: "release", productName: "X" }).updates).toBe(true);
    expect(readIdentity({ channel: "beta", productName: "X", updates: false })).toEqual({ channel: "release", productName: "Tarnwick", updates: true });
    expect(readIdentity(null).productName).toBe("Tarnwick");
  });
  it("names the Linux payload on the mirror, the website otherwise", () => {
    expect(manualDownloadUrl("mirror", "linux", "1.2.3")).toMatch(/\/latest\/Tarnwick-1\.2\.3-linux-x86_64\.tar\.gz$/);
    expect(manualDownloadUrl("github", "linux", "1.2.3")).not.toMatch(/tar\.gz/);
    expect(manualDownloadUrl("mirror", "plan9", "1.2.3")).toBe(manualDownloadUrl("github", "macos", "1"));
  });
  it("reads a misshapen failure record as none", () => {
    for (const v of [null, 3, {}, { version: 1, shown_at: 2 }, { version: "1", shown_at: "x" }]) expect(readFailNotice(v)).toBeNull();
    expect(readFailNotice({ version: "1", shown_at: 5 })).toEqual({ version: "1", shown_at: 5 });
  });
});

describe("window title", () => {
  const saved = currentIpcBackend();
  afterEach(() => {
    setIpcBackend(saved);
    vi.restoreAllMocks();
  });

  it("sets the identity's product name through the shell", async () => {
    const double = createIpcDouble({ responses: { window_set_title: null } });
    setIpcBackend(double);
    await applyWindowTitle(() => Promise.resolve(readIdentity({ channel: "release", productName: "Tarnwick Nightly", updates: false })));
    expect(double.callsOf("window_set_title").map((c) => c.args)).toEqual([{ title: "Tarnwick Nightly" }]);
  });

  it("falls back to the default name for a misshapen identity, and logs a refusal", async () => {
    const double = createIpcDouble({ errors: { window_set_title: "not allowed" } });
    setIpcBackend(double);
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await applyWindowTitle(() => Promise.resolve(readIdentity({ channel: "beta" })));
    expect(double.callsOf("window_set_title").map((c) => c.args)).toEqual([{ title: "Tarnwick" }]);
    expect(logged).toHaveBeenCalledWith("[twick] window title:", "not allowed");
  });
});
