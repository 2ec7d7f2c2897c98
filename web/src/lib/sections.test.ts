import { describe, expect, it } from "vitest";
import {
  escapeSegment,
  frontMatterOf,
  linkTargetOf,
  ordinalOf,
  paddedInsert,
  readSection,
  resolveHeading,
  resolveLenient,
  sectionAt,
  sectionHash,
  sectionIndex,
  sectionIndexAt,
  sectionIndexOf,
  forgetSectionIndex,
  splitLines,
  splitQuery,
  unescapeSegment,
} from "./sections";

// Reference FNV-1a with BigInt arithmetic, only to check the limb arithmetic of the engine.
function fnvReference(text: string): string {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(text)) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, "0");
}

describe("sectionHash", () => {
  it.each([
    ["", "cbf29ce484222325"],
    ["a", "af63dc4c8601ec8c"],
    ["abc", "e71fa2190541574b"],
  ])("hashes %j as %s", (text, want) => {
    expect(sectionHash(text)).toBe(want);
  });

  it("agrees with a reference over every UTF-8 length and lone surrogates", () => {
    const samples = [
      "ascii only\n",
      "é ñ ß",
      "日本語のテキスト",
      "\u{1F680}\u{1F600} astral",
      "lone \ud800 high",
      "lone \udc00 low",
      "end \ud83d",
      "\u0000\u007f\u0080\u07ff\u0800\uffff",
    ];
    // Plus pseudo-random strings over the whole code-unit range.
    let seed = 12345;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed);
    for (let n = 0; n < 200; n++) {
      let s = "";
      const len = rnd() % 40;
      for (let i = 0; i < len; i++) s += String.fromCharCode(rnd() % 3 === 0 ? rnd() % 0x10000 : rnd() % 0x80);
      samples.push(s);
    }
    for (const s of samples) expect(sectionHash(s), JSON.stringify(s)).toBe(fnvReference(s));
  });
});

describe("lines and front matter", () => {
  it.each([
    ["", []],
    ["a\n", ["a"]],
    ["a\n\nb", ["a", "", "b"]],
    ["\n", [""]],
  ])("splits %j", (text, want) => {
    expect(splitLines(text).map((l) => l.text)).toEqual(want);
  });

  it("reports the front matter's offsets", () => {
    expect(frontMatterOf("---\ntitle: x\n---\n# A")).toEqual({ from: 0, to: 16, bodyFrom: 17, closeLine: 3 });
    expect(frontMatterOf("---\n---")).toEqual({ from: 0, to: 7, bodyFrom: 7, closeLine: 2 });
    expect(frontMatterOf("---")).toBeNull();
  });
});

describe("offsets in UTF-16 code units", () => {
  const text = "# \u{1F680}\nbody\n## Sub\nx\n# Next";
  const index = sectionIndex(text);

  it("places every section", () => {
    expect(index.sections.map((s) => [s.path, s.from, s.bodyFrom, s.to])).toEqual([
      ["\u{1F680}", 0, 5, 19],
      ["\u{1F680}::Sub", 10, 17, 19],
      ["Next", 19, 25, 25],
    ]);
  });

  it.each([
    [0, "\u{1F680}"],
    [9, "\u{1F680}"],
    [10, "\u{1F680}::Sub"],
    [18, "\u{1F680}::Sub"],
    [19, "Next"],
    [25, "Next"],
  ])("offset %i lies in %s", (offset, path) => {
    expect(sectionAt(index, offset)?.path).toBe(path);
  });

  it("finds no section before the first heading", () => {
    expect(sectionAt(sectionIndex("intro\n# A\n"), 2)).toBeNull();
  });
});

describe("path segments", () => {
  it.each([
    ["plain", "plain"],
    ["a::b", "a\\::b"],
    [":x", "\\:x"],
    ["y:", "y\\:"],
    ["a:b", "a:b"],
    ["C#", "C\\#"],
    ["back\\slash", "back\\\\slash"],
  ])("escapes %j as %j and back", (raw, escaped) => {
    expect(escapeSegment(raw)).toBe(escaped);
    expect(unescapeSegment(escaped)).toBe(raw);
  });

  it.each([
    ["A::::B", ["A", "", "B"]],
    ["::A:: ", ["A"]],
    ["a\\::b", ["a\\::b"]],
    [" x :: y ", ["x", "y"]],
    ["tail\\", ["tail\\"]],
    ["", []],
  ])("splits %j", (query, want) => {
    expect(splitQuery(query)).toEqual(want);
  });

  it.each([
    [["Notes#2"], { base: ["Notes"], k: 2 }],
    [["A", "B#10"], { base: ["A", "B"], k: 10 }],
    [["Step #2"], null],
    [["C\\#2"], null],
    [["a\\\\#2"], { base: ["a\\\\"], k: 2 }],
    [["#2"], null],
    [["Notes#"], null],
  ])("ordinal of %j", (segments, want) => {
    expect(ordinalOf(segments)).toEqual(want);
  });

  it.each([
    ["Plain heading", "Plain heading"],
    ["C#", "C#"],
    ["a::b", "a\\::b"],
    ["Notes#2", "Notes\\#2"],
    ["x\\y", "x\\y"],
    ["a\\:b", "a\\\\:b"],
  ])("links to %j with #%s", (heading, target) => {
    expect(linkTargetOf(heading)).toBe(target);
  });
});

// Headings holding everything that makes a path need escaping or an ordinal ("::", a trailing ":",
// "#" with digits, backslashes, long runs of colons), with leaves and whole paths repeated thousands
// of times. Every anchor must select its own section; with a scan of all sections per resolution
// this fixture takes minutes, but it checks results only.
describe("a large heading mix", () => {
  const colons = ":".repeat(2000);
  let text = "";
  for (let i = 0; i < 1500; i++) {
    text += `# Part ${i}\n## A::B\n## Notes#2\n### back\\slash \\# ${i}\n## C#\n## x:\n## ${colons}\nbody\n`;
    text += `# Notes#2\n# Same\n## Step #${i}\n`;
  }
  // Built once here; a busy machine must not turn the build into a failure, so no test times it.
  const index = sectionIndex(text);

  it("gives every section an anchor that resolves to it alone", () => {
    expect(index.sections).toHaveLength(15000);
    for (const s of index.sections) {
      expect(s.anchor).not.toBeNull();
      const r = resolveHeading(index, s.anchor!);
      if (r.kind !== "hit" || r.heading !== s) throw new Error(`anchor ${s.anchor} does not select its section`);
    }
  }, 120_000);

  it.each([
    [71, "Part 7::A\\::B"],
    [72, "Part 7::Notes#2"],
    [73, "Part 7::Notes\\#2::back\\\\slash \\\\\\# 7"],
    [74, "Part 7::C#"],
    [75, "Part 7::x:"],
    [76, "Part 7::" + "\\:".repeat(2000)],
    [77, "Notes#2#16"],
    [78, "Same#8"],
    [79, "Same::Step #7"],
  ])("section %i is anchored as %j", (i, anchor) => {
    expect(index.sections[i].anchor).toBe(anchor);
  });

  it("matches ignoring case through the same tables", () => {
    const r = readSection(text, "part 7::a\\::b");
    expect("range" in r && r.range.fromLine).toBe(index.sections[71].fromLine);
    expect(resolveHeading(index, "notes#2").kind).toBe("ambiguous");
  }, 120_000);
});

describe("lenient resolution", () => {
  const index = sectionIndex("# A\n## B\n# C\n## B\n");
  it("takes the first candidate of an ambiguous query", () => {
    expect(resolveLenient(index, "B")?.path).toBe("A::B");
    expect(resolveLenient(index, "C::B")?.path).toBe("C::B");
    expect(resolveLenient(index, "Z")).toBeNull();
  });
});

describe("paddedInsert", () => {
  it.each([
    ["", "", "c", "c\n"],
    ["x", "", "c", "\n\nc\n"],
    ["x\n", "y", "c", "\nc\n\n"],
    ["x\n\n", "\n\ny", "c", "c\n"],
    ["x\n\n\n", "\ny", "c", "c\n"],
  ])("between %j and %j", (before, after, content, want) => {
    expect(paddedInsert(before, after, content)).toBe(want);
  });
});

describe("index caching", () => {
  it("returns the same index for the identical text without parsing again", () => {
    const text = "# A\n".repeat(3);
    const first = sectionIndex(text);
    expect(sectionIndex(text.slice(0))).toBe(first);
    expect(sectionIndex(text + "x")).not.toBe(first);
  });

  it("keeps one index per document object", () => {
    const docA = {};
    const docB = {};
    let reads = 0;
    const text = () => (reads++, "# One\n");
    const a = sectionIndexOf(docA, text);
    sectionIndex("# Other\n"); // a different text in between must not disturb the per-document index
    expect(sectionIndexOf(docA, text)).toBe(a);
    expect(reads).toBe(1);
    sectionIndexOf(docB, text);
    expect(reads).toBe(2);
  });

  it("keeps one index per document version without reading the text again", () => {
    let reads = 0;
    let text = "# V1\n";
    const read = () => (reads++, text);
    const v1 = sectionIndexAt("/doc.md", 1, read);
    expect(sectionIndexAt("/doc.md", 1, read)).toBe(v1);
    expect(reads).toBe(1);
    text = "# V2\n";
    const v2 = sectionIndexAt("/doc.md", 2, read);
    expect(v2.sections[0].text).toBe("V2");
    expect(reads).toBe(2);
    forgetSectionIndex("/doc.md");
    sectionIndexAt("/doc.md", 2, read);
    expect(reads).toBe(3);
  });
});
