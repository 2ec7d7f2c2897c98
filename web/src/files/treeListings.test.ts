import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { HomeModel, affects, type HomeChanged } from "./homeModel";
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
    return new Promise((ok) => release.push(() => ok([{ name: "x.md", path: `${args.dir}/x.md`, is_dir: false }])));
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
});
