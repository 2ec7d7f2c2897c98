import { describe, expect, it } from "vitest";
import { parser as base, Table, TaskList } from "@lezer/markdown";
import { TreeFragment, type Tree } from "@lezer/common";
import { frontMatterOf, sectionIndex } from "../../lib/sections";
import { frontmatterParser } from "./syntax";
import { mathParser } from "../math/syntax";

const md = base.configure([Table, TaskList, mathParser, frontmatterParser]);

/** The top-level nodes of a parse, as "Name from-to". */
function top(text: string): string[] {
  const out: string[] = [];
  for (let n = md.parse(text).topNode.firstChild; n; n = n.nextSibling) out.push(`${n.name} ${n.from}-${n.to}`);
  return out;
}

function names(text: string): string[] {
  const out: string[] = [];
  md.parse(text).iterate({ enter: (n) => void out.push(n.name) });
  return out;
}

describe("front matter rule", () => {
  // Every case: the text, the front matter's closing line (or null), the headings the section index sees.
  const cases: [string, string, number | null, string[]][] = [
    ["key line", "---\ntitle: x\n---\n# A", 3, ["A"]],
    ["empty front matter", "---\n---\n# A", 2, ["A"]],
    ["comment line", "---\n  # note\nk: v\n---\n# A", 4, ["A"]],
    ["key without value", "---\nkey:\n---\nx", 3, []],
    ["tab after the colon", "---\nkey:\tv\n---\nx", 3, []],
    ["fence with trailing blanks", "--- \t\nk: v\n---  \n# A", 3, ["A"]],
    ["only the first colon counts", "---\na:b: c\n# A\n---", null, ["A"]],
    ["list item", "---\n- item\n---\n# A", null, ["A"]],
    ["colon first", "---\n: x\n---\n# A", null, ["A"]],
    ["blank second line", "---\n\nk: v\n---\n# A", null, ["A"]],
    ["paragraph line", "---\nHello there\n---\n# A", null, ["A"]],
    ["no closing fence", "---\nk: v\n# A", null, ["A"]],
    ["four dashes", "----\nk: v\n---\n# A", null, ["A"]],
    ["indented closing fence", "---\nk: v\n ---\n---\n# A", 4, ["A"]],
    ["lone CR keeps one line", "---\rk: v\r---\r# A", null, []],
    ["CR before the line break", "---\r\nk: v\n---\n# A", null, ["A"]],
    ["closing fence is the last line", "---\nk: v\n---", 3, []],
  ];
  it.each(cases)("%s", (_name, text, closeLine, headings) => {
    const fm = frontMatterOf(text);
    expect(fm?.closeLine ?? null).toBe(closeLine);
    expect(sectionIndex(text).sections.map((s) => s.text)).toEqual(headings);
    // The parser sees exactly the same block.
    const first = md.parse(text).topNode.firstChild;
    if (fm) expect([first?.name, first?.from, first?.to]).toEqual(["Frontmatter", 0, fm.to]);
    else expect(names(text)).not.toContain("Frontmatter");
  });

  it("is never parsed as Markdown: the closing fence makes no heading, a flow list no link", () => {
    const text = "---\ntitle: Notes\ntags: [a, b]\n---\nBody";
    expect(top(text)).toEqual(["Frontmatter 0-33", "Paragraph 34-38"]);
    expect(names(text)).not.toContain("SetextHeading2");
    expect(names(text)).not.toContain("Link");
  });

  it("stops at the 100-line limit when asked", () => {
    const body = Array.from({ length: 98 }, (_, i) => `k${i}: v`).join("\n");
    const at100 = `---\n${body}\n---\nrest`;
    expect(frontMatterOf(at100, 100)?.closeLine).toBe(100);
    const at101 = `---\n${body}\nk: v\n---\nrest`;
    expect(frontMatterOf(at101, 100)).toBeNull();
    expect(frontMatterOf(at101)?.closeLine).toBe(101);
    // The parser has no such limit.
    expect(md.parse(at101).topNode.firstChild?.name).toBe("Frontmatter");
  });

  it("only at the very start of the document", () => {
    expect(names("x\n\n---\nk: v\n---\n")).not.toContain("Frontmatter");
    expect(names("> ---\n> k: v\n> ---\n")).not.toContain("Frontmatter");
  });

  it("a closing fence far into a long document is found through the chunked reads", () => {
    const long = "---\nk: v\n" + "x: y\n".repeat(20000) + "---\n# After";
    const fm = frontMatterOf(long)!;
    expect(top(long)[0]).toBe(`Frontmatter 0-${fm.to}`);
    // A line cut at a chunk's end never passes for a fence.
    const tricky = "---\nk: v\n" + "a".repeat(16384 - 9 - 1) + "\n--- x\n---\nend";
    const fm2 = frontMatterOf(tricky)!;
    expect(top(tricky)[0]).toBe(`Frontmatter 0-${fm2.to}`);
  });
});

describe("incremental parsing", () => {
  /** Parses `before`, applies one edit, parses again reusing what the edit left untouched. */
  function reparse(before: string, from: number, to: number, insert: string): { text: string; tree: Tree } {
    const tree = md.parse(before);
    const text = before.slice(0, from) + insert + before.slice(to);
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
    return { text, tree: md.parse(text, fragments) };
  }
  const first = (tree: Tree) => tree.topNode.firstChild;

  it.each([
    ["a closing fence typed right below", "---\ntitle: x\n\nsome text\n", "---\ntitle: x\n".length, "---\n"],
    ["a closing fence typed far below", "---\ntitle: x\n\n" + "para\n\n".repeat(200) + "end\n", ("---\ntitle: x\n\n" + "para\n\n".repeat(200)).length, "---\n"],
  ])("%s turns the start into front matter", (_n, before, at, insert) => {
    expect(first(md.parse(before))?.name).not.toBe("Frontmatter");
    const { text, tree } = reparse(before, at, at, insert);
    expect([first(tree)?.name, first(tree)?.to]).toEqual(["Frontmatter", frontMatterOf(text)!.to]);
  });

  it("removing the only closing fence far below turns the front matter back into Markdown", () => {
    const before = "---\ntitle: x\n" + "a: b\n".repeat(50) + "---\nbody\n";
    expect(first(md.parse(before))?.name).toBe("Frontmatter");
    const at = before.lastIndexOf("---\n");
    const { tree } = reparse(before, at, at + 4, "");
    expect(first(tree)?.name).not.toBe("Frontmatter");
  });

  it("edits that change nothing at the start keep reusing the parse", () => {
    const before = "---\ntitle: x\n---\n" + "para\n\n".repeat(50);
    const { tree } = reparse(before, before.length, before.length, "more\n");
    expect(first(tree)?.name).toBe("Frontmatter");
  });
});
