// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { browserStorage } from "./memory";
import { BACKUP_KEY, migrateOldLayout } from "./migration";

const DEFAULT_ROOT = "/home/u/Tarnwick";
const NOW = 9_000;

let double: IpcDouble;
let disk: FakeDisk;

beforeEach(() => {
  localStorage.clear();
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

const run = () => migrateOldLayout({ kv: browserStorage, defaultRoot: DEFAULT_ROOT, now: () => NOW });
const put = (key: string, value: unknown) => localStorage.setItem(key, JSON.stringify(value));
const home = (root: string) => {
  const raw = localStorage.getItem("tw.home:" + root);
  return raw === null ? null : JSON.parse(raw);
};
function snapshot(): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i)!;
    out[k] = localStorage.getItem(k)!;
  }
  return out;
}
const tab = (path: string, pinned = true, mode = "live") => ({ path, pinned, mode });
const memory = (root: string, extra: Record<string, unknown> = {}) => ({
  root,
  kind: "opened",
  tabs: [],
  activePath: null,
  expandedDirs: [],
  sidebar: { open: true, width: 250 },
  addedAt: 10,
  lastActive: 20,
  ...extra,
});
const session = (folder: string | null, extra: Record<string, unknown> = {}) => ({
  folder,
  tabs: [],
  activePath: null,
  expandedDirs: [],
  lastActive: 100,
  ...extra,
});
const OLD_KEYS = (s: Record<string, string>) =>
  Object.keys(s).filter((k) => k.startsWith("tw.session:") || k === "tw.session.active" || k === "tw.ui.session");

describe("migration of the older storage layout", () => {
  it("does nothing and writes nothing without old records", async () => {
    put("tw.home:/w/a", memory("/w/a", { tabs: [tab("/w/a/x.md")] }));
    put("tw.home.active", "/w/a");
    // The older left-region flags alone are no reason to run.
    put("tw.ui.sidebarCollapsed", true);
    put("tw.ui.sidebarWidth", 300);
    const before = snapshot();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    const removeItem = vi.spyOn(Storage.prototype, "removeItem");

    expect(await run()).toBe(false);
    expect(snapshot()).toEqual(before);
    expect(setItem).not.toHaveBeenCalled();
    expect(removeItem).not.toHaveBeenCalled();
    expect(double.callsOf("git_root_of")).toEqual([]);
  });

  it.each([
    ["the newer existing time", 500, 300, 500],
    ["the newer record time", 200, 300, 300],
  ])("merges a folder record into the existing home, keeping %s", async (_name, existingLast, recordLast, expected) => {
    put(
      "tw.home:/w/a",
      memory("/w/a", {
        kind: "git",
        tabs: [tab("/w/a/x.md")],
        activePath: "/w/a/x.md",
        expandedDirs: ["/w/a/d"],
        addedAt: 50,
        lastActive: existingLast,
        positions: { "/w/a/x.md": { anchor: 1, head: 1, top: 0 } },
        terminals: [{ id: 1 }],
      }),
    );
    // The record's folder carries a trailing "/" that the home's root does not.
    put(
      "tw.session:/w/a/",
      session("/w/a/", {
        tabs: [tab("/w/a/x.md", false, "source"), tab("/w/a/y.md", false, "skill")],
        activePath: "/w/a/y.md",
        expandedDirs: ["/w/a/e"],
        lastActive: recordLast,
        agentSidebar: { open: true, width: 400 },
      }),
    );

    expect(await run()).toBe(true);
    expect(home("/w/a")).toEqual({
      root: "/w/a",
      kind: "opened",
      tabs: [tab("/w/a/x.md"), tab("/w/a/y.md", false, "live")],
      activePath: "/w/a/x.md",
      expandedDirs: ["/w/a/d"],
      sidebar: { open: true, width: 250 },
      agentSidebar: { open: true, width: 400 },
      addedAt: 50,
      lastActive: expected,
      positions: { "/w/a/x.md": { anchor: 1, head: 1, top: 0 } },
      terminals: [{ id: 1 }],
    });
    expect(localStorage.getItem("tw.session:/w/a/")).toBeNull();
  });

  it("makes a new home from a folder record, with the older left-region flags", async () => {
    put("tw.ui.sidebarCollapsed", true);
    put("tw.ui.sidebarWidth", 300);
    put(
      "tw.session:/w/b",
      session("/w/b", {
        tabs: [tab("/w/b/1.md"), { path: "/w/b/2.md", mode: "live" }, tab("/w/b/3.md", true, "bogus"), tab("/w/b/1.md")],
        activePath: "/w/b/1.md",
        expandedDirs: ["/w/b/sub", 7],
        lastActive: 123,
      }),
    );
    // The oldest single record counts for its folder, which has no record of its own; a folder
    // that is the default home keeps the kind "default".
    put("tw.ui.session", session(DEFAULT_ROOT, { tabs: [tab(DEFAULT_ROOT + "/n.md")], lastActive: 7 }));

    expect(await run()).toBe(true);
    expect(home("/w/b")).toEqual({
      root: "/w/b",
      kind: "opened",
      tabs: [tab("/w/b/1.md")],
      activePath: "/w/b/1.md",
      expandedDirs: ["/w/b/sub"],
      sidebar: { open: false, width: 300 },
      addedAt: 123,
      lastActive: 123,
    });
    expect(home(DEFAULT_ROOT)).toMatchObject({ kind: "default", tabs: [tab(DEFAULT_ROOT + "/n.md")], addedAt: 7 });
    expect(home(DEFAULT_ROOT).sidebar).toEqual({ open: false, width: 300 });
    // The layout still reads the older flags, so they stay.
    expect(localStorage.getItem("tw.ui.sidebarWidth")).toBe("300");
    expect(localStorage.getItem("tw.ui.session")).toBeNull();
  });

  it("ignores the oldest single record when its folder has a newer record", async () => {
    put("tw.session:/w/c", session("/w/c", { tabs: [tab("/w/c/new.md")] }));
    put("tw.ui.session", session("/w/c", { tabs: [tab("/w/c/old.md")] }));
    expect(await run()).toBe(true);
    expect(home("/w/c").tabs).toEqual([tab("/w/c/new.md")]);
  });

  it("hands each tab of the session without a folder to the home its document opens in", async () => {
    put("tw.home:/w", memory("/w", { tabs: [tab("/w/top.md")], activePath: "/w/top.md" }));
    disk.gitRoots.add("/w/app");
    disk.gitRoots.add("/r/one");
    disk.gitRoots.add("/r/two");
    double.respond("git_root_of", (args) => {
      const path = String(args.path);
      if (path.startsWith("/flaky/")) throw { code: "GIT_FAILED", params: {} };
      for (const root of disk.gitRoots) if (path.startsWith(root + "/")) return { path, root };
      return { path, root: null };
    });
    put(
      "tw.session:solo",
      session(null, {
        tabs: [
          tab("/w/app/docs/a.md"), // git root inside the opened home: the git root wins
          tab("/w/notes/b.md"), // only the opened home holds it
          tab("/r/one/x.md"),
          tab("/r/two/y.md", false),
          tab("/r/one/x2.md", false, "reading"),
          tab("/loose/z.md"), // no git root: its folder, passing
          tab("/flaky/q.md"), // a failed probe counts as no git root
          tab(DEFAULT_ROOT + "/today.md"),
        ],
        activePath: "/r/one/x2.md",
        lastActive: 77,
      }),
    );

    expect(await run()).toBe(true);
    const fresh = (root: string, kind: string, tabs: unknown[], activePath: string) => ({
      root,
      kind,
      tabs,
      activePath,
      expandedDirs: [],
      sidebar: { open: false, width: 224 },
      addedAt: 77,
      lastActive: 77,
    });
    expect(home("/w/app")).toEqual(fresh("/w/app", "git", [tab("/w/app/docs/a.md")], "/w/app/docs/a.md"));
    expect(home("/r/one")).toEqual(
      fresh("/r/one", "git", [tab("/r/one/x.md"), tab("/r/one/x2.md", false, "reading")], "/r/one/x2.md"),
    );
    expect(home("/r/two")).toEqual(fresh("/r/two", "git", [tab("/r/two/y.md", false)], "/r/two/y.md"));
    expect(home("/loose")).toEqual(fresh("/loose", "passing", [tab("/loose/z.md")], "/loose/z.md"));
    expect(home("/flaky")).toEqual(fresh("/flaky", "passing", [tab("/flaky/q.md")], "/flaky/q.md"));
    expect(home(DEFAULT_ROOT)).toEqual(fresh(DEFAULT_ROOT, "default", [tab(DEFAULT_ROOT + "/today.md")], DEFAULT_ROOT + "/today.md"));
    // The existing opened home gains its tab and keeps its own active document and times.
    expect(home("/w")).toEqual(
      memory("/w", { tabs: [tab("/w/top.md"), tab("/w/notes/b.md")], activePath: "/w/top.md" }),
    );
    expect(double.callsOf("git_root_of").map((c) => c.args.path).sort()).toEqual(
      [
        "/w/app/docs/a.md",
        "/w/notes/b.md",
        "/r/one/x.md",
        "/r/two/y.md",
        "/r/one/x2.md",
        "/loose/z.md",
        "/flaky/q.md",
        DEFAULT_ROOT + "/today.md",
      ].sort(),
    );
  });

  it("stamps new homes of the session without a folder with now when it has no time", async () => {
    put("tw.session:solo", session(null, { tabs: [tab("/loose/z.md")], lastActive: undefined }));
    expect(await run()).toBe(true);
    expect(home("/loose")).toMatchObject({ addedAt: NOW, lastActive: NOW });
  });

  describe("the home to come back to", () => {
    const soloTabs = [tab("/p/one.md"), tab("/q/two.md")];
    it.each<[string, Record<string, unknown>, string | null]>([
      ["the solo pointer names the home of its active document", { "tw.session.active": "solo", solo: { activePath: "/q/two.md" } }, "/q"],
      ["the solo pointer without an active document names its first tab's home", { "tw.session.active": "solo", solo: { activePath: null } }, "/p"],
      ["a folder pointer is normalised", { "tw.session.active": "/w/a/" }, "/w/a"],
      ["a plain-text pointer is read as it stands", { raw: "/w/a" }, "/w/a"],
      ["a pointer to an existing home names it", { "tw.session.active": "/w/keep" }, "/w/keep"],
      ["a pointer to no home names none", { "tw.session.active": "/w/gone" }, null],
      ["the oldest record's folder stands in for a missing pointer", { single: "/w/old" }, "/w/old"],
    ])("%s", async (_name, setup, expected) => {
      localStorage.setItem("tw.home.active", "/w/before");
      put("tw.home:/w/keep", memory("/w/keep"));
      put("tw.session:/w/a", session("/w/a", { tabs: [tab("/w/a/1.md")] }));
      put("tw.session:solo", session(null, { tabs: soloTabs, ...((setup.solo as object) ?? {}) }));
      if ("tw.session.active" in setup) put("tw.session.active", setup["tw.session.active"]);
      if ("raw" in setup) localStorage.setItem("tw.session.active", setup.raw as string);
      if ("single" in setup) put("tw.ui.session", session(setup.single as string));

      expect(await run()).toBe(true);
      // The pointer is plain text, as the memory store writes it; without a new home it stays.
      expect(localStorage.getItem("tw.home.active")).toBe(expected ?? "/w/before");
    });
  });

  it("keeps every old value in the backup, writes it only once and removes the old keys", async () => {
    const records = {
      "tw.session:/w/a": JSON.stringify(session("/w/a", { tabs: [tab("/w/a/1.md")] })),
      "tw.session:/w/broken": "{not json",
      "tw.session.active": JSON.stringify("/w/a"),
      "tw.ui.session": JSON.stringify(session(null)),
    };
    for (const [k, v] of Object.entries(records)) localStorage.setItem(k, v);

    expect(await run()).toBe(true);
    expect(JSON.parse(localStorage.getItem(BACKUP_KEY)!)).toEqual(records);
    expect(OLD_KEYS(snapshot())).toEqual([]);

    // A later start finds nothing to move; an old key appearing again is moved, but the first
    // backup stays as it was.
    expect(await run()).toBe(false);
    put("tw.session:/w/z", session("/w/z", { tabs: [tab("/w/z/1.md")] }));
    expect(await run()).toBe(true);
    expect(JSON.parse(localStorage.getItem(BACKUP_KEY)!)).toEqual(records);
    expect(home("/w/z").tabs).toEqual([tab("/w/z/1.md")]);
    expect(OLD_KEYS(snapshot())).toEqual([]);
  });

  it("skips records it cannot use and moves the others", async () => {
    localStorage.setItem("tw.session:/w/bad-json", "{");
    put("tw.session:/w/bad-folder", { folder: 3, tabs: [], expandedDirs: [] });
    put("tw.session:/w/bad-tabs", session("/w/bad-tabs", { tabs: "x" }));
    put("tw.session:/w/bad-dirs", session("/w/bad-dirs", { expandedDirs: null }));
    put("tw.session:/w/no-folder", session(null, { tabs: [tab("/w/no-folder/1.md")] }));
    put("tw.session:/w/good", session("/w/good", { tabs: [tab("/w/good/1.md")] }));
    // A malformed home memory is neither used nor deleted here; the memory reader deletes it.
    localStorage.setItem("tw.home:/w/good", "{broken");

    expect(await run()).toBe(true);
    const homes = Object.keys(snapshot()).filter((k) => k.startsWith("tw.home:"));
    expect(homes).toEqual(["tw.home:/w/good"]);
    expect(home("/w/good").tabs).toEqual([tab("/w/good/1.md")]);
    expect(OLD_KEYS(snapshot())).toEqual([]);
    expect(Object.keys(JSON.parse(localStorage.getItem(BACKUP_KEY)!))).toHaveLength(6);
  });

  it("abandons the move on a storage failure, keeping what was written, and completes it later", async () => {
    put("tw.session:/w/a", session("/w/a", { tabs: [tab("/w/a/1.md")] }));
    put("tw.session:/w/b", session("/w/b", { tabs: [tab("/w/b/1.md")] }));
    put("tw.session.active", "/w/a");
    const original = Storage.prototype.setItem;
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      if (k === "tw.home.active") throw new DOMException("full", "QuotaExceededError");
      original.call(this, k, v);
    });

    expect(await run()).toBe(false);
    // The backup and both homes were written before the pointer failed; nothing was removed.
    expect(localStorage.getItem(BACKUP_KEY)).not.toBeNull();
    expect(home("/w/a").tabs).toEqual([tab("/w/a/1.md")]);
    expect(home("/w/b").tabs).toEqual([tab("/w/b/1.md")]);
    expect(localStorage.getItem("tw.home.active")).toBeNull();
    expect(OLD_KEYS(snapshot()).sort()).toEqual(["tw.session.active", "tw.session:/w/a", "tw.session:/w/b"]);

    // The next start runs the move again without doubling the tabs.
    setItem.mockRestore();
    expect(await run()).toBe(true);
    expect(home("/w/a").tabs).toEqual([tab("/w/a/1.md")]);
    expect(localStorage.getItem("tw.home.active")).toBe("/w/a");
    expect(OLD_KEYS(snapshot())).toEqual([]);
  });

  it("writes nothing but the backup when the first home cannot be stored", async () => {
    put("tw.session:/w/a", session("/w/a", { tabs: [tab("/w/a/1.md")] }));
    put("tw.session.active", "/w/a");
    const before = snapshot();
    const original = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      if (k.startsWith("tw.home:")) throw new DOMException("full", "QuotaExceededError");
      original.call(this, k, v);
    });

    expect(await run()).toBe(false);
    const after = snapshot();
    delete after[BACKUP_KEY];
    expect(after).toEqual(before);
  });
});
