import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { fuzzyRank, fuzzyScore } from "../lib/fuzzy";
import { createName, expandPath, groupedByFirst, queryKind, topRanked } from "./query";

describe("fuzzy score", () => {
  it.each([
    ["todo", "todo.md", 18.93],
    ["todo", "notes/todo.md", 12.87],
    ["rd", "words.md", 6.92],
    ["rd", "docs/readme.md", 5.86],
    ["", "anything", 0],
  ])("%s on %s scores %d", (q, c, score) => {
    expect(fuzzyScore(q, c)).toBeCloseTo(score, 6);
  });

  it("does not match when a character is missing in order", () => {
    expect(fuzzyScore("todo", "photos/old.md")).toBeNull();
  });
});

describe("query kinds", () => {
  it.each([
    [">tog", "default", "commands", "tog"],
    ["》tog", "default", "commands", "tog"],
    ["> ", "default", "commands", ""],
    ["@ Intro ", "default", "outline", "Intro"],
    ["~", "default", "path", "~"],
    ["~/x", "default", "path", "~/x"],
    ["~other", "default", "path", "~other"],
    ["/abs/a.md ", "default", "path", "/abs/a.md"],
    ["/", "default", "path", "/"],
    [" notes ", "default", "files", "notes"],
    [">tog", "workspace", "workspaces", ">tog"],
  ] as const)("%j in %s mode is %s searching %j", (q, mode, kind, text) => {
    expect(queryKind(q, mode)).toEqual({ kind, text });
  });
});

describe("typed paths", () => {
  it.each([
    ["~", "/home/u", "/home/u"],
    ["~/x", "/home/u", "/home/u/x"],
    ["~/a/../b/./c", "/home/u", "/home/u/b/c"],
    ["~", null, null],
    ["~other", "/home/u", null],
    ["notes/x", "/home/u", null],
    ["/abs//a.md", "/home/u", "/abs/a.md"],
    ["/", "/home/u", "/"],
    ["/a\0b", "/home/u", null],
  ])("%j with home %j is %j", (text, home, expected) => {
    expect(expandPath(text, home)).toBe(expected);
  });
});

describe("create line name", () => {
  it.each([
    ["notes/idea", "notes/idea.md"],
    ["idea.txt", "idea.txt"],
    ["photo.png", "photo.png"],
    ["v1.", "v1..md"],
    ["a.b/c", "a.b/c.md"],
  ])("%j becomes %j", (text, name) => {
    expect(createName(text)).toBe(name);
  });
});

describe("keeping the best files", () => {
  const names = ["todo.md", "notes/todo.md", "photos/old.md", "words.md", "docs/readme.md", "t/o/d/o.md", "todo-list.md"];
  const kept = (keys: string[], q: string, cap: number) => topRanked(keys, q, cap).map((i) => keys[i]);
  it.each(["todo", "rd", "o", "md", "zz", ""])("keeps the same first rows as ranking everything, for %j", (q) => {
    for (const cap of [0, 1, 2, 3, 50]) {
      expect(kept(names, q, cap)).toEqual(fuzzyRank(names, q, (n) => n).slice(0, cap));
    }
  });

  it("keeps equal scores in their input order", () => {
    const same = ["a1", "a2", "a3", "a4"];
    expect(topRanked(same, "a", 2)).toEqual([0, 1]);
  });

  it("agrees with ranking everything on any list, query and cap", () => {
    const key = fc.stringMatching(/^[ab/. -]{0,8}$/);
    fc.assert(
      fc.property(fc.array(key, { maxLength: 40 }), fc.stringMatching(/^[ab/.]{0,3}$/), fc.integer({ min: 1, max: 8 }), (keys, q, cap) => {
        expect(kept(keys, q, cap)).toEqual(fuzzyRank(keys, q, (n) => n).slice(0, cap));
      }),
    );
  });

  it("answers a 10,000-character query without hanging", () => {
    expect(topRanked(names, "x".repeat(10_000), 50)).toEqual([]);
  });
});

describe("the empty command query", () => {
  it("groups the commands, groups in the order of their first command, commands in registration order", () => {
    const ids = (list: { id: string }[]) => list.map((c) => c.id);
    const registered = [
      { id: "view.toggleLeftRegion", group: "view" },
      { id: "agent.launch", group: "agent" },
      { id: "terminal.reveal", group: "view" },
      { id: "app.quit", group: "app" },
      { id: "file.newTab", group: "file" },
      { id: "view.toggleTheme", group: "view" },
      { id: "app.whatsNew", group: "app" },
    ];
    expect(ids(groupedByFirst(registered))).toEqual([
      "view.toggleLeftRegion",
      "terminal.reveal",
      "view.toggleTheme",
      "agent.launch",
      "app.quit",
      "app.whatsNew",
      "file.newTab",
    ]);
    expect(groupedByFirst([])).toEqual([]);
  });
});
