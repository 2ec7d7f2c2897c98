import { describe, expect, it } from "vitest";
import { ChangeSet, Text } from "@codemirror/state";
import { sectionIndex } from "../lib/sections";
import { scanOutline, updateOutline, type OutlineScan } from "./outlineScan";

const doc = (s: string) => Text.of(s.split("\n"));
const indexed = (s: string) => sectionIndex(s).sections.map((x) => ({ text: x.text, level: x.level, from: x.from }));

/** Applies `changes` to the scan of `before` and checks the result against a fresh index of the text after. */
function step(prev: OutlineScan, spec: { from: number; to?: number; insert?: string }[]): OutlineScan {
  const changes = ChangeSet.of(spec, prev.doc.length);
  const next = changes.apply(prev.doc);
  const scan = updateOutline(prev, next, changes);
  expect(scan.items, JSON.stringify(next.toString())).toEqual(indexed(next.toString()));
  expect(scan.items).toEqual(scanOutline(next).items);
  return scan;
}

describe("the outline's heading scan", () => {
  it.each([
    ["plain headings", "# One\n\ntext\n\n## Two\n### Three ###\n"],
    ["a fence hides headings", "# A\n```\n# not\n```\n## B\n"],
    ["a fence never closed", "# A\n~~~\n# not\n"],
    ["front matter", "---\ntitle: x\n# not a heading\n---\n# Real\n"],
    ["front matter opened but never closed", "---\ntitle: x\n# heading\n"],
    ["indented lines", "   # three spaces\n    # four spaces\n  ```\n# in\n  ```\n#seven\n"],
    ["backtick info with a backtick opens nothing", "``` a`b\n# yes\n"],
  ])("lists what the heading index lists: %s", (_name, text) => {
    expect(scanOutline(doc(text)).items).toEqual(indexed(text));
  });

  it("brings the list up to date after edits, fences and front matter included", () => {
    const base = "---\ntitle: t\n---\n# Top\n\npara\n\n## Mid\n\n```js\n# code\n```\n\n### Low\ntext\n# End\n";
    const cases: { name: string; edits: { from: number; to?: number; insert?: string }[] }[] = [];
    const at = (needle: string) => base.indexOf(needle);
    cases.push({ name: "retitle a heading", edits: [{ from: at("Mid"), to: at("Mid") + 3, insert: "Middle" }] });
    cases.push({ name: "type in a paragraph", edits: [{ from: at("para") + 4, insert: "graph" }] });
    cases.push({ name: "new heading line", edits: [{ from: at("para"), insert: "## New\n" }] });
    cases.push({ name: "remove a fence's closing line", edits: [{ from: at("```\n\n###"), to: at("```\n\n###") + 4 }] });
    cases.push({ name: "open a fence above headings", edits: [{ from: at("para"), insert: "~~~\n" }] });
    cases.push({ name: "break the fence opening", edits: [{ from: at("```js"), to: at("```js") + 1 }] });
    cases.push({ name: "edit inside the front matter", edits: [{ from: at("title"), insert: "# " }] });
    cases.push({ name: "remove the front matter's closing line", edits: [{ from: at("---\n# Top"), to: at("---\n# Top") + 4 }] });
    cases.push({ name: "two edits far apart", edits: [{ from: at("# Top") + 2, insert: "X" }, { from: at("# End") + 2, insert: "Y" }] });
    cases.push({ name: "join two lines into a heading", edits: [{ from: at("\n\n## Mid"), to: at("\n\n## Mid") + 2 }] });
    cases.push({ name: "delete to the end", edits: [{ from: at("### Low"), to: base.length }] });
    for (const c of cases) {
      const scan = step(scanOutline(doc(base)), c.edits);
      expect(scan.doc.length, c.name).toBeGreaterThan(0);
    }
  });

  it("follows a long run of random edits exactly", () => {
    let seed = 7;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const bits = ["# ", "## ", "```", "~~~", "\n", "text ", "---", "\n# H", "\n```\n", " #", "title: x\n"];
    let scan = scanOutline(doc("---\nk: v\n---\n# A\n\n```\n# c\n```\n## B\ntext\n"));
    for (let n = 0; n < 400; n++) {
      const len = scan.doc.length;
      const from = rnd(len + 1);
      const to = Math.min(len, from + (rnd(3) === 0 ? rnd(8) : 0));
      scan = step(scan, [{ from, to, insert: rnd(4) === 0 ? "" : bits[rnd(bits.length)] }]);
    }
  });

  it("keeps the objects of the headings before an edit, and of all when the length is unchanged", () => {
    const text = "# A\n\n# B\n\n# C\n\n# D\n";
    const prev = scanOutline(doc(text));
    const longer = updateOutline(prev, ...apply(prev, [{ from: text.indexOf("# C") + 2, insert: "x" }]));
    expect(longer.items[0]).toBe(prev.items[0]);
    expect(longer.items[1]).toBe(prev.items[1]);
    expect(longer.items[2]).toEqual({ text: "xC", level: 1, from: 10 });
    expect(longer.items[3]).toEqual({ text: "D", level: 1, from: 16 });
    const same = updateOutline(prev, ...apply(prev, [{ from: text.indexOf("# C") + 2, to: text.indexOf("# C") + 3, insert: "Z" }]));
    expect(same.items[3]).toBe(prev.items[3]);
    expect(same.items[2]).toEqual({ text: "Z", level: 1, from: 10 });
  });
});

function apply(prev: OutlineScan, spec: { from: number; to?: number; insert?: string }[]): [Text, ChangeSet] {
  const changes = ChangeSet.of(spec, prev.doc.length);
  return [changes.apply(prev.doc), changes];
}
