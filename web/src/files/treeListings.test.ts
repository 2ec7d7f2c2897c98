import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { HomeModel, affects, type HomeChanged } from "./homeModel";
import { notices } from "../lib/notices";
import { TreeListings } from "./treeListings";

let double: IpcDouble;
let release: (() => void)[];
/** The folders listed so far (calls are recorded as they are made). */
const listed = () => double.callsOf("home_list_dir").map((c) => String(c.args.dir));

beforeEach(() => {
  answeredTotal = 0;
  double = createIpcDouble();
  setIpcBackend(double);
  release = [];
  double.respond("home_list_dir", (args) => {
    // Every folder holds the folders a and b and a note.
    const listing = [
      { name: "a", path: `${args.dir}/a`, is_dir: true },
      { name: "b", path: `${args.dir}/b`, is_dir: true },
      { name: "x.md", path: `${args.dir}/x.md`, is_dir: false },
    ];
    return new Promise((ok) => release.push(() => ok(listing)));
  });
});

const tick = () => new Promise((r) => setTimeout(r, 0));
/** Answers every listing asked for until none is outstanding. */
const flush = async () => {
  for (let i = 0; i < 100; i++) {
    await tick();
    const answered = release.length;
    if (answered === 0 && double.callsOf("home_list_dir").length === answeredTotal) return;
    answeredTotal += answered;
    for (const r of release.splice(0)) r();
  }
};
let answeredTotal = 0;

describe("which listings an event refetches", () => {
  const root = "/w/p";
  it.each([
    [{ root, version: 2, dirs: [root], all: true }, "/w/p/a/b", true],
    [{ root, version: 2, dirs: [root], all: true }, root, true],
    [{ root, version: 2, dirs: ["/w/p/a"], all: false }, "/w/p/a", true],
    [{ root, version: 2, dirs: ["/w/p/a"], all: false }, "/w/p/a/b", false],
    [{ root, version: 2, dirs: ["/w/p/a"], all: false }, root, false],
    [{ root: "/w/q", version: 2, dirs: ["/w/q"], all: true }, root, false],
    [{ root: "/w/pp", version: 2, dirs: ["/w/pp"], all: true }, "/w/pp", false],
  ] as [HomeChanged, string, boolean][])("%j affects %s: %s", (e, dir, yes) => {
    expect(affects(e, root, dir)).toBe(yes);
  });

  it("requests the root and every open folder at once, and refetches only what an event names", async () => {
    const model = new HomeModel();
    const t = new TreeListings(model, "/w/p");
    t.start();
    t.setOpen(["/w/p/a", "/w/p/a/b", "/elsewhere"]);
    expect(listed().sort()).toEqual(["/w/p", "/w/p/a", "/w/p/a/b"]);
    await flush();
    model.receive({ root: "/w/p", version: 3, dirs: ["/w/p/a"], all: false });
    expect(listed().slice(3)).toEqual(["/w/p/a"]);
    await flush();
    model.receive({ root: "/w/p", version: 4, dirs: ["/w/p"], all: true });
    expect(listed().slice(4).sort()).toEqual(["/w/p", "/w/p/a", "/w/p/a/b"]);
    await flush();
  });

  it("keeps one request in flight per folder and queues one refetch for events meanwhile", async () => {
    const model = new HomeModel();
    const t = new TreeListings(model, "/w/p");
    t.start();
    t.setOpen([]);
    for (let v = 2; v < 6; v++) model.receive({ root: "/w/p", version: v, dirs: ["/w/p"], all: false });
    expect(listed()).toEqual(["/w/p"]);
    await flush();
    expect(listed()).toEqual(["/w/p", "/w/p"]);
  });

  it("drops an answer for a folder closed meanwhile", async () => {
    const model = new HomeModel();
    const t = new TreeListings(model, "/w/p");
    t.start();
    t.setOpen(["/w/p/a"]);
    t.setOpen([]);
    await flush();
    expect(t.listings.has("/w/p/a")).toBe(false);
    expect(t.listings.has("/w/p")).toBe(true);
  });

  it("serves the cached file list until an event carries a higher version", async () => {
    let calls = 0;
    double.respond("home_files", () => ({ files: ["a.md"], truncated: false, version: 5 + calls++ }));
    const model = new HomeModel();
    await model.files("/w/p");
    await model.files("/w/p");
    expect(calls).toBe(1);
    model.receive({ root: "/w/p", version: 9, dirs: ["/w/p"], all: false });
    await model.files("/w/p");
    expect(calls).toBe(2);
  });

  it("closes an open folder removed from its parent, with what was open under it, and stops listing it", async () => {
    // A small disk of folders; listing one that is not there fails as the native side does.
    const dirs = new Set(["/w/p", "/w/p/a", "/w/p/a/b", "/w/p/c"]);
    const unreadable = new Set<string>();
    double.respond("home_list_dir", (args) => {
      const dir = String(args.dir);
      if (!dirs.has(dir) || unreadable.has(dir)) {
        throw { code: "LIST_DIR_FAILED", params: { path: dir, detail: "No such file or directory" } };
      }
      return [...dirs].filter((d) => d.startsWith(dir + "/") && !d.slice(dir.length + 1).includes("/")).map((d) => ({ name: d.split("/").pop(), path: d, is_dir: true }));
    });
    const settle = async () => {
      for (let i = 0; i < 10; i++) await tick();
    };
    const treeErrors = () => notices.notices.filter((n) => n.key?.startsWith("tree-level:")).map((n) => n.key);
    notices.clear();
    const vanished: string[][] = [];
    const model = new HomeModel();
    const t = new TreeListings(model, "/w/p", (d) => vanished.push(d));
    t.start();
    t.setOpen(["/w/p/a", "/w/p/a/b", "/w/p/c"]);
    await settle();
    expect(vanished).toEqual([]);
    expect(t.rows(new Set(["/w/p/a", "/w/p/a/b", "/w/p/c"])).map((r) => r.entry.path)).toEqual(["/w/p/a", "/w/p/a/b", "/w/p/c"]);

    dirs.delete("/w/p/a/b");
    dirs.delete("/w/p/a");
    model.receive({ root: "/w/p", version: 2, dirs: ["/w/p", "/w/p/a", "/w/p/a/b"], all: false });
    await settle();
    expect(vanished).toEqual([["/w/p/a", "/w/p/a/b"]]);
    expect(treeErrors()).toEqual([]);
    expect(t.listings.has("/w/p/a")).toBe(false);

    // Later events no longer ask for it (nor report it).
    const before = listed().length;
    model.receive({ root: "/w/p", version: 3, dirs: ["/w/p"], all: true });
    await settle();
    expect(listed().slice(before).sort()).toEqual(["/w/p", "/w/p/c"]);
    expect(treeErrors()).toEqual([]);

    // A folder that is still there but cannot be listed is reported, keyed by its path.
    unreadable.add("/w/p/c");
    model.receive({ root: "/w/p", version: 4, dirs: ["/w/p", "/w/p/c"], all: false });
    await settle();
    expect(treeErrors()).toEqual(["tree-level:/w/p/c"]);
    expect(vanished).toEqual([["/w/p/a", "/w/p/a/b"]]);
    expect(t.rows(new Set(["/w/p/c"])).map((r) => r.entry.path)).toEqual(["/w/p/c"]);
    t.dispose();
  });

  it("closes a vanished folder after the open folders changed, and only the one that vanished", async () => {
    const dirs = new Set(["/w/p", "/w/p/a", "/w/p/a/x", "/w/p/b", "/w/p/b/y"]);
    double.respond("home_list_dir", (args) => {
      const dir = String(args.dir);
      if (!dirs.has(dir)) throw { code: "LIST_DIR_FAILED", params: { path: dir, detail: "No such file or directory" } };
      return [...dirs].filter((d) => d.startsWith(dir + "/") && !d.slice(dir.length + 1).includes("/")).map((d) => ({ name: d.split("/").pop(), path: d, is_dir: true }));
    });
    const settle = async () => {
      for (let i = 0; i < 10; i++) await tick();
    };
    const vanished: string[][] = [];
    const model = new HomeModel();
    const t = new TreeListings(model, "/w/p", (d) => vanished.push(d));
    t.start();
    t.setOpen(["/w/p/a", "/w/p/a/x", "/w/p/b"]);
    await settle();
    // /w/p/b closed, /w/p/b/y opened below it, then /w/p/b opened again.
    t.setOpen(["/w/p/a", "/w/p/a/x", "/w/p/b/y"]);
    t.setOpen(["/w/p/a", "/w/p/a/x", "/w/p/b/y", "/w/p/b"]);
    await settle();
    expect(vanished).toEqual([]);

    // A fresh listing of a folder that still holds its open folders closes nothing.
    model.receive({ root: "/w/p", version: 2, dirs: ["/w/p/a", "/w/p/b"], all: false });
    await settle();
    expect(vanished).toEqual([]);

    // /w/p/b/y goes: only it is closed, by its parent's listing.
    dirs.delete("/w/p/b/y");
    model.receive({ root: "/w/p", version: 3, dirs: ["/w/p/b", "/w/p/b/y"], all: false });
    await settle();
    expect(vanished).toEqual([["/w/p/b/y"]]);

    // /w/p/a goes with /w/p/a/x: both are closed by the root's listing; /w/p/b stays.
    dirs.delete("/w/p/a/x");
    dirs.delete("/w/p/a");
    model.receive({ root: "/w/p", version: 4, dirs: ["/w/p"], all: false });
    await settle();
    expect(vanished).toEqual([["/w/p/b/y"], ["/w/p/a", "/w/p/a/x"]]);
    expect(t.rows(new Set(["/w/p/b"])).map((r) => r.entry.path)).toEqual(["/w/p/b"]);
    t.dispose();
  });
});
