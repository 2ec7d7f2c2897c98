// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { ensureSyntaxTree } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import type { EditorState } from "@codemirror/state";
import { createEditorState } from "../extensions";
import { plainTextOf } from "./plainText";

const stateOf = (text: string): EditorState =>
  createEditorState(text, 0, 0, { config: { docPath: null, mode: "live", host: {} }, dark: false });

// "«" and "»" mark selected ranges; without them the whole text is copied.
function copyMarked(marked: string): string {
  let text = "";
  const ranges: { from: number; to: number }[] = [];
  let open = -1;
  for (const ch of marked) {
    if (ch === "«") open = text.length;
    else if (ch === "»") ranges.push({ from: open, to: text.length });
    else text += ch;
  }
  const res = plainTextOf(stateOf(text), ranges.length > 0 ? ranges : [{ from: 0, to: text.length }], 60_000);
  expect(res.complete).toBe(true);
  return res.text;
}

describe("plain text of whole documents", () => {
  it.each([
    ["nested bullets, tasks and an ordered list", "- a\n  - **b**\n    - [x] c\n      1. d\n- e", "• a\n  • b\n    • ☑ c\n      1. d\n• e"],
    ["a bullet list inside an ordered item", "1. one\n   - inner *x*\n2. two\n\n* star\n+ plus", "1. one\n   • inner x\n2. two\n\n• star\n• plus"],
    ["task markers, ticked either case", "- [ ] task\n- [X] Task\n-   [x]   wide", "• ☐ task\n• ☑ Task\n•   ☑   wide"],
    [
      "a table inside a quote keeps no quote marks",
      "> | a | b |\n> |---|---|\n> | **x** | y |",
      "| a   | b   |\n| --- | --- |\n| x   | y   |",
    ],
    [
      "a table inside a list item keeps the item's indentation",
      "- item\n\n  | a | b |\n  |---|---|\n  | *c* | d |",
      "• item\n\n  | a   | b   |\n  | --- | --- |\n  | c   | d   |",
    ],
    [
      "links in cells: without text, and around an image",
      "| a |\n|---|\n| [](https://example.com/long/path/here) |\n| [x ![y](z) w](u) |",
      "| a                  |\n| ------------------ |\n| example.com/long/… |\n| x y w              |",
    ],
    [
      "code blocks keep their text",
      "```js\nlet *a* = [b](c);\n```\n\n    indented **code**\n\n~~~\n# not a heading\n~~~",
      "js\nlet *a* = [b](c);\n\n\n    indented **code**\n\n\n# not a heading\n",
    ],
    [
      "links and images: an image in a link, references, autolinks, empty links",
      '[a ![img|10x20](i.png) b](u "t") [ref][r] <https://auto.link/x> [](u2) []()\n\n[r]: https://x.org "title"',
      'a img b ref https://auto.link/x u2 \n\n[r] https://x.org "title"',
    ],
    [
      "front matter with a long value",
      "---\ntitle: A very long value that goes on and on past forty characters\ntags: [x, y]\n---\n# Head\n",
      "title: A very long value that goes on and on p… · tags: [x, y]\nHead\n",
    ],
    ["CRLF line ends stay", "a **b**\r\n- c\r\n\r\n> *q*\r\n", "a b\r\n• c\r\n\r\nq\r\n"],
    ["a lone CR is a character of its line", "lone\rcr **b**\r\n> q\rr", "lone\rcr b\r\nq\rr"],
    [
      "astral characters in marks, links, math and cells",
      "😀 **😀b😀** [😀](u) $😀^2$ ~~𝒳~~ `𝒳`\n\n| 😀 | 𝒳 |\n|---|---|\n| **😀** | a |",
      "😀 😀b😀 😀 😀^2 𝒳 𝒳\n\n| 😀  | 𝒳   |\n| --- | --- |\n| 😀  | a   |",
    ],
    [
      "callouts: folded, upper case, and a marker not alone on its line",
      "> [!tip]\n> text *x*\n\n> [!WARNING]-\n> folded\n\n>[!note] not alone",
      "Tip\ntext x\n\nWarning\nfolded\n\n!note not alone",
    ],
    ["display math with blanks, dollars that are not math", "$$\n a + b \n$$\n\ninline $ x $ and $$y$$", "a + b\n\ninline $ x $ and $$y$$"],
    ["headings, closing marks and rules", "# H1\n## H2 ##\nSetext\n===\n\n***\n\nend", "H1\nH2 \nSetext\n\n\n\n\nend"],
  ])("%s", (_name, source, expected) => {
    expect(copyMarked(source)).toBe(expected);
  });
});

describe("plain text of parts of documents", () => {
  it.each([
    ["from inside a nested list item", "- a\n  - **«b**\n- e»", "b\n• e"],
    ["a table only partly selected keeps its layout", "| a | b |\n|---|---|\n«| **c** | d |\n| e | f |»", "| c | d |\n| e | f |"],
    ["a link cut after its text", "see [li«nk](https://x.org)» end", "nk"],
    ["an image cut inside its label", "![a «long|20](p.png) tail»", "a long tail"],
    ["a selection ending inside a callout's marker gives its title", "«> [»!note]\n> body", "Note"],
    ["a selection starting inside a pair of an astral character's halves", "«😀 **b**» c", "😀 b"],
    ["two ranges, one of them inside a table", "«*x*» | a |\n|---|\n| «**b**» |", "x\nb"],
  ])("%s", (_name, marked, expected) => {
    expect(copyMarked(marked)).toBe(expected);
  });
});

describe("tables", () => {
  it("every cell of a long table gets its own elements rewritten, and only those", () => {
    const rows = 400;
    const lines = ["| name | link | code |", "|---|:-:|---|"];
    for (let i = 0; i < rows; i++) lines.push(`| **a${i}** ${i % 3 === 0 ? "*e*" : ""} | [l${i}](u/${i}) | ${i % 2 === 0 ? "`c`" : ""} |`);
    const out = copyMarked(lines.join("\n")).split("\n");
    expect(out).toHaveLength(rows + 2);
    expect(new Set(out.map((l) => l.length)).size).toBe(1);
    for (let i = 0; i < rows; i++) {
      const cells = out[i + 2].split("|").map((c) => c.trim());
      expect(cells).toEqual(["", `a${i}${i % 3 === 0 ? " e" : ""}`, `l${i}`, i % 2 === 0 ? "c" : "", ""]);
    }
  });
});

describe("long documents", () => {
  it("come out whole and in order", () => {
    const n = 3000;
    const source: string[] = [];
    const expected: string[] = [];
    for (let i = 0; i < n; i++) {
      source.push(`P${i} **b${i}** and [l${i}](u/${i}) \`c\` ~~s~~\n\n- [x] t${i}\n\n`);
      expected.push(`P${i} b${i} and l${i} c s\n\n• ☑ t${i}\n\n`);
    }
    expect(copyMarked(source.join(""))).toBe(expected.join(""));
  });
});

describe("code of another language in a fence", () => {
  it("is copied as written once that language's parser is loaded", async () => {
    const markdown = languages.find((l) => l.name === "Markdown");
    expect(markdown).toBeDefined();
    await markdown!.load();
    const text = "```markdown\n**x** and [a](b)\n```\n";
    const state = stateOf(text);
    const tree = ensureSyntaxTree(state, text.length, 60_000)!;
    // The fence's content is parsed as Markdown of its own, laid over the code text.
    expect(tree.resolveInner(text.indexOf("**x**") + 1, 1).name).toBe("EmphasisMark");
    expect(plainTextOf(state, [{ from: 0, to: text.length }]).text).toBe("markdown\n**x** and [a](b)\n\n");
  });
});
