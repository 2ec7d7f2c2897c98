import { describe, expect, it } from "vitest";
import { NoticeStore, docNoticeKey, type NoticeInput } from "./notices";
import { manualScheduler } from "./testScheduler";

function setup() {
  const clock = manualScheduler();
  const store = new NoticeStore(clock);
  return { clock, store, msgs: () => store.notices.map((n) => `${n.kind}:${n.msg}${n.count > 1 ? "×" + n.count : ""}`) };
}

const err = (msg: string, extra: Partial<NoticeInput> = {}): NoticeInput => ({ kind: "error", msg, ...extra });

describe("notice lifetimes", () => {
  it.each([
    ["success", 2000],
    ["info", 6000],
  ] as const)("%s notices go after %i ms", (kind, ms) => {
    const { clock, store } = setup();
    store.show({ kind, msg: "m" });
    clock.advance(ms - 1);
    expect(store.notices).toHaveLength(1);
    clock.advance(1);
    expect(store.notices).toHaveLength(0);
  });

  it("keeps errors and ttl null until dismissed, and honours a given ttl", () => {
    const { clock, store } = setup();
    const e = store.show(err("e"));
    store.show({ kind: "success", msg: "s", ttl: null });
    store.show({ kind: "error", msg: "short", ttl: 100 });
    clock.advance(100_000);
    expect(store.notices.map((n) => n.msg)).toEqual(["e", "s"]);
    store.dismiss(e);
    expect(store.notices.map((n) => n.msg)).toEqual(["s"]);
    expect(clock.pending()).toBe(0);
  });
});

describe("merging and replacing", () => {
  it("counts the same keyless message raised in a row and re-arms its timer", () => {
    const { clock, store, msgs } = setup();
    const a = store.show({ kind: "info", msg: "same" });
    clock.advance(5000);
    const b = store.show({ kind: "info", msg: "same" });
    const c = store.show({ kind: "info", msg: "same" });
    expect([a, b, c]).toEqual([a, a, a]);
    expect(msgs()).toEqual(["info:same×3"]);
    clock.advance(5999);
    expect(store.notices).toHaveLength(1);
    clock.advance(1);
    expect(store.notices).toHaveLength(0);
  });

  it("starts a new toast after a different notice, or for another kind", () => {
    const { store, msgs } = setup();
    store.show(err("x"));
    store.show(err("y"));
    store.show(err("x"));
    store.show({ kind: "info", msg: "x" });
    expect(msgs()).toEqual(["error:x", "error:y", "error:x", "info:x"]);
  });

  it("replaces a keyed notice in place with count 1 and its new lifetime", () => {
    const { clock, store } = setup();
    store.show(err("first"));
    const id = store.show({ kind: "info", msg: "old", key: "k" });
    store.show({ kind: "info", msg: "old", key: "k" });
    store.show(err("last"));
    const again = store.show({ kind: "error", msg: "new", key: "k" });
    expect(again).toBe(id);
    expect(store.notices.map((n) => [n.msg, n.count])).toEqual([
      ["first", 1],
      ["new", 1],
      ["last", 1],
    ]);
    clock.advance(10_000);
    expect(store.notices.some((n) => n.key === "k")).toBe(true);
  });

  it("never merges keyed notices by message", () => {
    const { store } = setup();
    store.show({ kind: "info", msg: "m", key: "a" });
    store.show({ kind: "info", msg: "m" });
    expect(store.notices).toHaveLength(2);
  });
});

describe("the five-notice limit", () => {
  it("drops a new info notice at once when five errors show", () => {
    const { store, msgs } = setup();
    for (const m of ["1", "2", "3", "4", "5"]) store.show(err(m));
    store.show({ kind: "info", msg: "i" });
    expect(msgs()).toEqual(["error:1", "error:2", "error:3", "error:4", "error:5"]);
  });

  it("pushes out the info notice when an error arrives over four errors", () => {
    const { store, msgs } = setup();
    store.show(err("1"));
    store.show({ kind: "info", msg: "i" });
    for (const m of ["2", "3", "4"]) store.show(err(m));
    store.show(err("5"));
    expect(msgs()).toEqual(["error:1", "error:2", "error:3", "error:4", "error:5"]);
  });

  it("drops the oldest error when all are errors", () => {
    const { store, clock, msgs } = setup();
    for (const m of ["1", "2", "3", "4", "5", "6"]) store.show(err(m));
    expect(msgs()).toEqual(["error:2", "error:3", "error:4", "error:5", "error:6"]);
    clock.advance(1e9);
    expect(clock.pending()).toBe(0);
  });

  it("never evicts a notice the user cannot dismiss", () => {
    const { store, msgs } = setup();
    store.show({ kind: "info", msg: "sticky", dismissible: false, ttl: null });
    for (const m of ["1", "2", "3", "4", "5"]) store.show(err(m));
    expect(msgs()).toEqual(["info:sticky", "error:2", "error:3", "error:4", "error:5"]);
    store.show({ kind: "info", msg: "i" });
    expect(msgs()[0]).toBe("info:sticky");
    expect(store.notices).toHaveLength(5);
  });
});

describe("notices about a thing", () => {
  it("dismisses and moves by about", () => {
    const { store } = setup();
    store.show({ ...err("a"), about: "/a.md", key: docNoticeKey("/a.md") });
    store.show({ ...err("b"), about: "/b.md" });
    store.dismissAbout(null);
    expect(store.notices).toHaveLength(2);
    store.moveAbout("/a.md", "/c.md");
    expect(store.notices.map((n) => n.about)).toEqual(["/c.md", "/b.md"]);
    store.dismissAbout("/c.md");
    expect(store.notices.map((n) => n.msg)).toEqual(["b"]);
    expect(docNoticeKey("/x")).toBe("doc:/x");
  });
});
