import { describe, expect, it } from "vitest";
import { parser as base, Table } from "@lezer/markdown";
import { mathParser, texOf } from "./syntax";

const md = base.configure([Table, mathParser]);

function nodes(text: string, name: string): string[] {
  const out: string[] = [];
  md.parse(text).iterate({
    enter: (n) => {
      if (n.name === name) out.push(text.slice(n.from, n.to));
    },
  });
  return out;
}

describe("inline math", () => {
  const cases: [string, string[]][] = [
    ["$x$", ["$x$"]],
    ["a $x + y$ b", ["$x + y$"]],
    ["$ x$", []],
    ["$x $", []],
    ["$$", []],
    ["a $$ b", []],
    ["$\nx$", []],
    ["$x\ny$", []],
    ["$x$ and $y$", ["$x$", "$y$"]],
    ["cost $5 and $6", []],
    ["`$x$`", []],
    ["\\$x$", []],
    // Parsed before emphasis: the asterisks stay inside the math.
    ["$a*b$*c*", ["$a*b$"]],
    ["> $x$", ["$x$"]],
  ];
  it.each(cases)("%j", (text, want) => {
    expect(nodes(text, "InlineMath")).toEqual(want);
  });
});

describe("display math", () => {
  const cases: [string, string, string[]][] = [
    ["one line", "$$x^2$$\nafter", ["$$x^2$$"]],
    ["one line, blanks after", "$$x$$  \nafter", ["$$x$$  "]],
    ["block", "$$\nx = 1\n$$\nafter", ["$$\nx = 1\n$$"]],
    ["closing line with blanks", "$$ a\nb\n$$ \t\nafter", ["$$ a\nb\n$$ \t"]],
    ["text after the closing dollars does not close", "$$x$$ y\nz\n$$", ["$$x$$ y\nz\n$$"]],
    ["unclosed runs to the end", "para\n\n$$\nx\n\ny", ["$$\nx\n\ny"]],
    ["unclosed at the very end", "$$", ["$$"]],
    ["inside a quote", "> $$\n> x\n> $$\n\nafter", ["$$\n> x\n> $$"]],
    ["indented code is not math", "    $$x$$", []],
  ];
  it.each(cases)("%s", (_name, text, want) => {
    expect(nodes(text, "BlockMath")).toEqual(want);
  });

  it("never throws on unclosed or odd input", () => {
    for (const text of ["$$", "$$\n", "$$$", "$$$$", "$$\n$", "> $$\n", "- $$\n  x", "$$\n```\n"]) {
      expect(() => md.parse(text)).not.toThrow();
    }
  });

  it("TeX source drops the dollar runs and blanks", () => {
    expect(texOf("$x$")).toBe("x");
    expect(texOf("$$\n x = 1 \n$$ ")).toBe("x = 1");
    expect(texOf("$$$a$$$")).toBe("a");
    expect(texOf("$$")).toBe("");
  });
});
