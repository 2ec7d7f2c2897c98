// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { EditorState } from "@codemirror/state";
import { ensureSyntaxTree } from "@codemirror/language";
import type { Tree } from "@lezer/common";
import { createEditorState } from "../extensions";
import { nodeScanner } from "./treeScan";

const TARGETS = ["Table", "BlockMath"];
const CONTAINERS = new Set(["Document", "Blockquote", "BulletList", "OrderedList", "ListItem"]);

/** What a walk over the whole tree finds: the plain form of the scan. */
function walked(tree: Tree) {
  const out: { name: string; from: number; to: number }[] = [];
  tree.iterate({
    enter(n) {
      if (TARGETS.includes(n.name)) {
        out.push({ name: n.name, from: n.from, to: n.to });
        return false;
      }
      return CONTAINERS.has(n.name);
    },
  });
  return out;
}

/** A state and its whole tree. */
interface Parsed {
  state: EditorState;
  tree: Tree;
}

function whole(state: EditorState): Parsed {
  return { state, tree: ensureSyntaxTree(state, state.doc.length, 1e9)! };
}

function parsed(text: string): Parsed {
  return whole(createEditorState(text, 0, 0, { config: { docPath: "/d/doc.md", mode: "source", host: {} }, dark: false }));
}

/** The edited state, parsed from its predecessor's tree as the editor parses after a change. */
function edit({ state }: Parsed, from: number, to: number, insert: string): Parsed {
  return whole(state.update({ changes: { from, to, insert } }).state);
}

/** A long document: paragraphs, with tables and display math at the top level, in quotes and in lists. */
function document(): string {
  const parts: string[] = [];
  for (let i = 0; i < 3000; i++) {
    if (i % 250 === 10) parts.push(`| a | b |\n|---|---|\n| ${i} | x |\n`);
    else if (i % 250 === 60) parts.push(`$$\nx_${i} + y\n$$\n`);
    else if (i % 250 === 110) parts.push(`> quoted\n>\n> $$\n> q_${i}\n> $$\n`);
    else if (i % 250 === 160) parts.push(`- item\n\n  | c | d |\n  |---|---|\n  | ${i} | y |\n`);
    else parts.push(`Paragraph ${i} with *emphasis* and \`code\`.\n`);
  }
  return parts.join("\n");
}

describe("scanning a tree for block nodes", () => {
  it("finds what a walk over the whole tree finds, in a long document with nested blocks", () => {
    const { tree } = parsed(document());
    const found = nodeScanner(TARGETS, CONTAINERS)(tree);
    expect(found.filter((n) => n.name === "Table").length).toBe(24);
    expect(found.filter((n) => n.name === "BlockMath").length).toBe(24);
    expect(found).toEqual(walked(tree));
  });

  // Each edit is applied to the parsed document and the new tree scanned with the scanner that
  // scanned the old one: what it kept of the old tree's parts must not leave stale or shifted nodes.
  const at = (text: string, needle: string) => text.indexOf(needle);
  it.each([
    ["a key typed in a paragraph", (t: string) => [at(t, "Paragraph 500"), at(t, "Paragraph 500"), "x"] as const],
    ["a line broken before a table", (t: string) => [at(t, "| a |"), at(t, "| a |"), "\n\n"] as const],
    ["a table's separator row made plain text", (t: string) => [at(t, "|---|---|"), at(t, "|---|---|") + 9, "plain"] as const],
    ["a display block opened that runs to the end", (t: string) => [at(t, "Paragraph 700"), at(t, "Paragraph 700"), "$$\n"] as const],
    ["a closing line of display math removed", (t: string) => [at(t, "\n$$\n") + 1, at(t, "\n$$\n") + 4, ""] as const],
    ["a quote's marker removed from its math", (t: string) => [at(t, "> $$"), at(t, "> $$") + 2, ""] as const],
    ["text deleted across several blocks", (t: string) => [at(t, "Paragraph 100"), at(t, "Paragraph 400"), ""] as const],
    ["a table added at the very start", () => [0, 0, "| n | m |\n|---|---|\n| 1 | 2 |\n\n"] as const],
  ])("after %s, finds what a walk finds", (_name, change) => {
    const scan = nodeScanner(TARGETS, CONTAINERS);
    let p = parsed(document());
    const before = scan(p.tree);
    expect(before).toEqual(walked(p.tree));
    const [from, to, insert] = change(p.state.doc.toString());
    expect(from).toBeGreaterThanOrEqual(0);
    p = edit(p, from, to, insert);
    expect(scan(p.tree)).toEqual(walked(p.tree));
    // And once more, a key typed right after the edit.
    p = edit(p, from, from, "y");
    expect(scan(p.tree)).toEqual(walked(p.tree));
  });

  it("a tree parsed only in part gives the nodes of its parsed part, and the rest once parsed", () => {
    const scan = nodeScanner(TARGETS, CONTAINERS);
    const text = document();
    const state = createEditorState(text, 0, 0, { config: { docPath: "/d/doc.md", mode: "source", host: {} }, dark: false });
    const part = ensureSyntaxTree(state, text.length >> 2, 1e9)!;
    expect(part.length).toBeLessThan(text.length);
    const early = scan(part);
    expect(early).toEqual(walked(part));
    expect(early.length).toBeGreaterThan(0);
    const all = ensureSyntaxTree(state, text.length, 1e9)!;
    expect(scan(all)).toEqual(walked(all));
    expect(scan(all).length).toBe(48);
  });
});
