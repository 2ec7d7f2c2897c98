import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { parse as parseYaml } from "yaml";
import { Text } from "@codemirror/state";
import { frontMatterOf } from "../../lib/sections";
import { decodeDouble, encodeValue, keyChange, needsQuoting, normaliseKey, propertiesOf, valueChange, viewFrontMatter, type Quote } from "./model";

function props(text: string) {
  return propertiesOf(text)?.props.map((p) => ({ key: p.key, value: p.value, quote: p.quote, editable: p.editable })) ?? null;
}

function apply(text: string, ch: { from: number; to: number; insert: string } | null): string {
  return ch ? text.slice(0, ch.from) + ch.insert + text.slice(ch.to) : text;
}

/** What a YAML reader makes of a text (every scalar as a string). */
function readYaml(text: string): unknown {
  return parseYaml(text, { schema: "failsafe" });
}

describe("reading properties", () => {
  it("reads keys, values and their quoting", () => {
    const text = [
      "---",
      "title: My note  # a comment",
      "empty:",
      "dq: \"a \\\"b\\\" \\\\ c\"",
      "sq: 'it''s'",
      "tags: [a, b]",
      "# skipped comment",
      "",
      "url: http://x.y/z#frag",
      "-neg: 1",
      "---",
      "body",
    ].join("\n");
    expect(props(text)).toEqual([
      { key: "title", value: "My note", quote: "none", editable: true },
      { key: "empty", value: "", quote: "none", editable: true },
      { key: "dq", value: 'a "b" \\ c', quote: "double", editable: true },
      { key: "sq", value: "it's", quote: "single", editable: true },
      { key: "tags", value: "[a, b]", quote: "none", editable: true },
      { key: "url", value: "http://x.y/z#frag", quote: "none", editable: true },
      { key: "-neg", value: "1", quote: "none", editable: true },
    ]);
  });

  it("keeps continued, block, anchored and multi-line values read-only with all their lines", () => {
    const text = "---\nlist:\n  - a\n  - b\nblock: |\n  line\nflow: {a: 1}\nnl: \"a\\nb\"\nbad: \"\\q\"\n---\n";
    expect(props(text)).toEqual([
      { key: "list", value: "\n  - a\n  - b", quote: "none", editable: false },
      { key: "block", value: "|\n  line", quote: "none", editable: false },
      { key: "flow", value: "{a: 1}", quote: "none", editable: false },
      { key: "nl", value: '"a\\nb"', quote: "double", editable: false },
      { key: "bad", value: '"\\q"', quote: "double", editable: false },
    ]);
  });

  it.each([
    ["a continuation line without a property", "---\n# c\n  x\n---\n"],
    ["not a key line", "---\nk: v\njust text\n---\n"],
    ["a colon not followed by a blank", "---\nk: v\na:b\n---\n"],
    ["text after a closing quote", "---\nk: \"v\" x\n---\n"],
    ["an unclosed quote", "---\nk: 'v\n---\n"],
    ["an indicator as the key's first character", "---\nk: v\n[x]: v\n---\n"],
  ])("fails on %s", (_name, text) => {
    expect(frontMatterOf(text)).not.toBeNull();
    expect(propertiesOf(text)).toBeNull();
  });

  it("the view examines only the first 100 lines", () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `k${i}: v`).join("\n");
    expect(viewFrontMatter(Text.of(`---\n${lines(98)}\n---\nx`.split("\n")))?.closeLine).toBe(100);
    const late = `---\n${lines(99)}\n---\nx`;
    expect(viewFrontMatter(Text.of(late.split("\n")))).toBeNull();
    expect(frontMatterOf(late)?.closeLine).toBe(101);
  });
});

describe("writing values", () => {
  const doc = (line: string) => `---\n${line}\n---\n`;
  const write = (line: string, typed: string) => {
    const text = doc(line);
    const p = propertiesOf(text)!.props[0];
    return apply(text, valueChange(text, p, typed)).split("\n")[1];
  };
  it.each([
    ["an unchanged value writes nothing", "k: 'it''s'", "it's", "k: 'it''s'"],
    ["an unchanged escaped value writes nothing", 'k: "\\x41"', "A", 'k: "\\x41"'],
    ["plain stays plain", "k: a", "abc", "k: abc"],
    ["a value that needs quoting is double-quoted", "k: a", "a: b", 'k: "a: b"'],
    ["backslashes are escaped inside double quotes", 'k: "x"', "C:\\temp\\", 'k: "C:\\\\temp\\\\"'],
    ["a plain backslash value stays plain", "k: x", "C:\\temp\\", "k: C:\\temp\\"],
    ["double quotes and backslashes together", 'k: "x"', 'a\\"b', 'k: "a\\\\\\"b"'],
    ["single quotes are doubled", "k: 'x'", "it's", "k: 'it''s'"],
    ["a blank after a bare colon", "k:", "v", "k: v"],
    ["a tab before a hash needs quotes", "k: x", "a\t#b", 'k: "a\t#b"'],
    ["a tab after a colon needs quotes", "k: x", "a:\tb", 'k: "a:\tb"'],
    ["a comment after the value stays", "k: a # note", "b", "k: b # note"],
  ])("%s", (_name, line, typed, want) => {
    expect(write(line, typed)).toBe(want);
  });

  it("read-only values are never written", () => {
    const text = doc("k: |");
    expect(valueChange(text, propertiesOf(text)!.props[0], "x")).toBeNull();
  });

  it("needs quoting", () => {
    for (const v of ["-a", "a:", "a: b", "a #b", " a", "a ", "@x", "`x", "%x", "'x", '"x', "{x", "a\u2028b"]) expect(needsQuoting(v), v).toBe(true);
    for (const v of ["", "[a, b]", "a:b", "a#b", "plain text", "C:\\temp\\"]) expect(needsQuoting(v), v).toBe(false);
  });

  const chars = fc.constantFrom(" ", "\t", ":", "#", '"', "'", "\\", "-", "[", "]", "{", "}", "&", "*", "!", "|", ">", "%", "@", "`", ",", "?", "a", "b", "0", "\u00a0", "\u2028", "\u0085", "\x07", "\ufeff", "é", "😀");
  const value = fc.string({ unit: fc.oneof(chars, fc.string({ unit: "grapheme", minLength: 1, maxLength: 1 })), maxLength: 12 })
    .filter((v) => !/[\n\r]/.test(v) && !(v.startsWith("[") && v.endsWith("]")));

  it("every written value line reads back as typed, for YAML and for the property list", () => {
    fc.assert(
      fc.property(value, fc.constantFrom<Quote>("none", "double", "single"), (v, quote) => {
        const line = `k: ${encodeValue(v, quote).text}`;
        expect(readYaml(line)).toEqual({ k: v });
        const back = propertiesOf(`---\n${line}\n---\n`)!.props[0];
        expect(back.value).toBe(v);
      }),
      { numRuns: 2000 },
    );
  }, 60_000);

  it("writing into each kind of property reads back, and writing the same value again changes nothing", () => {
    fc.assert(
      fc.property(fc.constantFrom("k:", "k: x", "k: 'x'", 'k: "x"', "k: x # c"), value, (line, v) => {
        const text = `---\n${line}\n---\n`;
        const next = apply(text, valueChange(text, propertiesOf(text)!.props[0], v));
        const p = propertiesOf(next)!.props[0];
        expect(p.value).toBe(v);
        expect(readYaml(next.split("\n")[1])).toEqual({ k: v });
        expect(valueChange(next, p, v)).toBeNull();
      }),
      { numRuns: 1500 },
    );
  }, 60_000);

  it("decodes the escapes of double quotes", () => {
    expect(decodeDouble("a\\tb\\x41\\u00e9\\U0001F600\\\\\\\"")).toBe('a\tbAé😀\\"');
    expect(decodeDouble("\\q")).toBeNull();
    expect(decodeDouble("\\x4")).toBeNull();
  });
});

describe("keys", () => {
  it.each([
    ["title", "title"],
    ["  spaced  ", "spaced"],
    ["a: b", "a- b"],
    ["a:", "a-"],
    ["a:b", null],
    ["-x", "-x"],
    ["#x", null],
    ["- x", null],
    ["[x", null],
    ["-", null],
    ["", null],
    ["a #b", null],
    ["?x", null],
    ["'x", null],
  ])("%j is written as %j", (typed, want) => {
    expect(normaliseKey(typed)).toBe(want);
  });

  it("a written key reads back", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.oneof(fc.constantFrom(" ", ":", "#", "-", "'", '"', "a", "\t", "é", "[", "&"), fc.string({ unit: "grapheme", minLength: 1, maxLength: 1 })), maxLength: 10 }), (typed) => {
        const key = normaliseKey(typed);
        if (key === null) return;
        expect(readYaml(`${key}: v`)).toEqual({ [key]: "v" });
        // (A first line starting with "-" makes no front matter: the key goes second.)
        expect(propertiesOf(`---\na: 1\n${key}: v\n---\n`)!.props[1].key).toBe(key);
      }),
      { numRuns: 2000 },
    );
  }, 60_000);

  it("an invalid or unchanged key writes nothing", () => {
    const text = "---\ntitle: x\n---\n";
    const p = propertiesOf(text)!.props[0];
    expect(keyChange(text, p, "#x")).toBeNull();
    expect(keyChange(text, p, " title ")).toBeNull();
    expect(apply(text, keyChange(text, p, "a: b"))).toBe("---\na- b: x\n---\n");
    // A first key starting with "-" would unmake the front matter; further down it is a key.
    expect(keyChange(text, p, "-x")).toBeNull();
    // Document markers followed by a blank: "--- !: v" reads as a new document holding "v".
    for (const marker of ["--- !", "---\tx", "... x"]) expect(keyChange(text, p, marker)).toBeNull();
    const two = "---\na: 1\ntitle: x\n---\n";
    expect(apply(two, keyChange(two, propertiesOf(two)!.props[1], "-x"))).toBe("---\na: 1\n-x: x\n---\n");
    for (const marker of ["--- !", "... x"]) expect(keyChange(two, propertiesOf(two)!.props[1], marker)).toBeNull();
    expect(apply(two, keyChange(two, propertiesOf(two)!.props[1], "...x"))).toBe("---\na: 1\n...x: x\n---\n");
  });
});

describe("typing into a plain value", () => {
  it("quotes the value only while it needs it when written in its opening style", () => {
    let text = "---\nk: x\n---\n";
    for (const typed of ["i", "in", "in ", "in r", "in review"]) {
      text = apply(text, valueChange(text, propertiesOf(text)!.props[0], typed, "none"));
    }
    expect(text).toBe("---\nk: in review\n---\n");
    const mid = apply("---\nk: x\n---\n", valueChange("---\nk: x\n---\n", propertiesOf("---\nk: x\n---\n")!.props[0], "in ", "none"));
    expect(mid).toBe('---\nk: "in "\n---\n');
  });
});
