import { describe, expect, it } from "vitest";
import DiffMatchPatch from "diff-match-patch";
import { combineHunks, hunksOf, mergeTexts } from "./merge";

const dmp = new DiffMatchPatch();
/**
 * An engine whose every comparison has run out of time before it starts: still exact, but as
 * coarse as it gets (each stretch between common parts is one replacement).
 */
class OutOfTime extends DiffMatchPatch {
  diff_main(a: string, b: string, checklines?: boolean): DiffMatchPatch.Diff[] {
    return super.diff_main(a, b, checklines, 0);
  }
}
const hurried = new OutOfTime();

/** A text of `size` UTF-16 units whose lines are all different. */
function lines(size: number, tag = "line"): string {
  const parts: string[] = [];
  let n = 0;
  for (let i = 0; n < size; i++) {
    const l = `${tag} ${i} of the text, with its own words ${(i * 7919) % 10007}\n`;
    parts.push(l);
    n += l.length;
  }
  return parts.join("").slice(0, size);
}

/** `text` with `[from, to)` replaced by `insert`. */
const replaced = (text: string, from: number, to: number, insert: string) =>
  text.slice(0, from) + insert + text.slice(to);

const KINDS = ["insert", "replace", "delete"] as const;
type Kind = (typeof KINDS)[number];

describe("merging changes that do not overlap", () => {
  // Edit sizes from 1 to 100,000 units, from touching to 100,000 units apart, every kind of change
  // on each side, each side first in the text in turn. Each side's stretch of the text begins and
  // ends with a character found nowhere else, and the new texts use characters the text does not,
  // so that each change can only be found exactly where it was made: the first side works on its
  // stretch or inserts after it, the second on its stretch or inserts before it.
  const sizes = [1, 10, 300, 1_000, 10_000, 100_000];
  const distances = [0, 1, 500, 100_000];
  const cases: [number, number, Kind, Kind][] = [];
  for (const size of sizes) for (const distance of distances) for (const a of KINDS) for (const b of KINDS) {
    cases.push([size, distance, a, b]);
  }
  const stretch = (size: number, first: string, last: string) =>
    size === 1 ? first : first + lines(size - 2, "middle") + last;
  const fill = (size: number, text: string) => text.repeat(Math.ceil(size / text.length)).slice(0, size);

  it.each(cases)("size %i, %i apart: %s then %s", (size, distance, kindA, kindB) => {
    const head = lines(200);
    const one = stretch(size, "\u2460", "\u2461");
    const gap = lines(distance, "gap");
    const two = stretch(size, "\u2462", "\u2463");
    const tail = lines(200, "tail");
    const base = head + one + gap + two + tail;
    const mine = fill(size, "AGENT_WROTE_THIS.");
    const yours = fill(size, "OUTSIDE-APPEND!");
    const first = { insert: one + mine, replace: mine, delete: "" }[kindA];
    const second = { insert: yours + two, replace: yours, delete: "" }[kindB];
    const ours = head + first + gap + two + tail;
    const theirs = head + one + gap + second + tail;
    const both = head + first + gap + second + tail;
    // Two different insertions at one point (touching stretches) are both kept, ours first.
    const samePoint = distance === 0 && kindA === "insert" && kindB === "insert";
    const swapped = samePoint ? head + one + yours + mine + two + tail : both;
    for (const engine of [dmp, hurried]) {
      expect(mergeTexts(engine, base, ours, theirs) === both).toBe(true);
      expect(mergeTexts(engine, base, theirs, ours) === swapped).toBe(true);
    }
  });

  it.each([
    ["an append to an empty text", "", "", "new", "new"],
    ["an edit when the disk did not change", "abc", "abXc", "abc", "abXc"],
    ["the disk's edit when the buffer did not change", "abc", "abc", "Yabc", "Yabc"],
    ["the same text on both sides", "abc", "aXc", "aXc", "aXc"],
    ["the whole text deleted, and an append", "abc\n", "", "abc\nmore\n", "more\n"],
    ["an insertion before a replaced range", "one two three", "one 2 three", "one Xtwo three", "one X2 three"],
    ["an insertion after a replaced range", "one two three", "one 2 three", "one twoX three", "one 2X three"],
    ["ranges that touch", "abcdef", "aBCdef", "abcDEf", "aBCDEf"],
    ["the same change on both sides, and one more", "one two three", "one 2 three!", "one 2 three", "one 2 three!"],
    ["an emptied text and an emptied text", "abc", "", "", ""],
    ["an edit of the first and of the last unit", "abc", "Xbc", "abY", "XbY"],
    ["a byte-order mark added and an edit at the start", "abc", "Xbc", "\uFEFFabc", "\uFEFFXbc"],
    ["a byte-order mark removed and an edit at the end", "\uFEFFabc", "\uFEFFabcd", "abc", "abcd"],
    ["CRLF lines edited apart", "a\r\nb\r\nc\r\nd\r\n", "a\r\nB\r\nc\r\nd\r\n", "a\r\nb\r\nc\r\nD\r\n", "a\r\nB\r\nc\r\nD\r\n"],
    ["CRLF lines edited next to each other", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", "a\r\nb\r\nC\r\n", "a\r\nB\r\nC\r\n"],
    ["a line added in CRLF after an edited one", "a\r\nb\r\n", "A\r\nb\r\n", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n"],
    ["a CR alone kept beside an edit", "a\rb\n", "a\rbc\n", "X\rb\n", "X\rbc\n"],
    ["astral characters edited side by side", "😀😀", "😁😀", "😀😂", "😁😂"],
    ["an astral character inserted before one that stays", "a😀b", "a😁😀b", "a😀c", "a😁😀c"],
    ["astral characters apart", "𝒜 x 𝒜 y 𝒜", "𝒜 x 𝒝 y 𝒜", "𝒜 x 𝒜 y 𝒞", "𝒜 x 𝒝 y 𝒞"],
  ])("%s", (_name, base, ours, theirs, expected) => {
    expect(mergeTexts(dmp, base, ours, theirs)).toBe(expected);
    expect(mergeTexts(dmp, base, theirs, ours)).toBe(expected);
  });

  it("merges scattered changes of both sides in a 1 MB document", () => {
    const base = lines(1_000_000);
    const starts: number[] = [];
    for (let at = base.indexOf("\n", 1000) + 1; at > 0 && at < base.length - 20_000; at = base.indexOf("\n", at + 9_000) + 1) {
      starts.push(at);
    }
    // Alternate lines go to the two sides; the expected text applies all of them.
    const edits = starts.map((at, i) => ({ at, side: i % 2, text: i % 2 ? `DISK ${i}\n` : `AGENT ${i}\n` }));
    const apply = (keep: (side: number) => boolean) => {
      let out = base;
      for (const e of [...edits].reverse()) if (keep(e.side)) out = replaced(out, e.at, e.at, e.text);
      return out;
    };
    const ours = apply((s) => s === 0);
    const theirs = apply((s) => s === 1) + "appended at the end\n";
    const expected = apply(() => true) + "appended at the end\n";
    expect(edits.length).toBeGreaterThan(100);
    expect(mergeTexts(dmp, base, ours, theirs) === expected).toBe(true);
  });
});

describe("a comparison cut short on a busy machine", () => {
  // Out of time whenever it is given a short deadline, exact when given a long one.
  class Busy extends DiffMatchPatch {
    diff_main(a: string, b: string, checklines?: boolean, deadline?: number): DiffMatchPatch.Diff[] {
      const patient = deadline !== undefined && deadline - Date.now() > 1000;
      return super.diff_main(a, b, checklines, patient ? deadline : 0);
    }
  }

  it("is looked at again patiently before two changes that do not overlap are called a conflict", () => {
    const base = lines(3000);
    const at = (n: number) => base.indexOf(`line ${n} of`);
    // Ours changes two places far apart; theirs one place between them. Cut short, ours becomes
    // one replaced stretch that covers theirs.
    // (Four places, so that no unchanged stretch is half of what lies between the first and last.)
    const oursAt = [40, 27, 14, 2];
    const ours = oursAt.reduce((t, n) => replaced(t, at(n), at(n), `OURS${n} `), base);
    const theirs = replaced(base, at(20), at(20), "BETWEEN ");
    const expected = [40, 27, 20, 14, 2].reduce((t, n) => replaced(t, at(n), at(n), n === 20 ? "BETWEEN " : `OURS${n} `), base);
    expect(mergeTexts(new Busy(), base, ours, theirs)).toBe(expected);
  });
});

describe("two insertions at one point", () => {
  // Neither replaces any of the common text, so both are kept: ours first, whichever side that is.
  it.each([
    ["different insertions in a line", "ab", "aXb", "aYb", "aXYb", "aYXb"],
    [
      "an agent's append and an outside append at the end",
      "# A\nx\n",
      "# A\nx\nagent\n",
      "# A\nx\nout\n",
      "# A\nx\nagent\nout\n",
      "# A\nx\nout\nagent\n",
    ],
    ["different texts into an empty text", "", "mine", "theirs", "minetheirs", "theirsmine"],
  ])("%s", (_name, base, ours, theirs, merged, swapped) => {
    expect(mergeTexts(dmp, base, ours, theirs)).toBe(merged);
    expect(mergeTexts(dmp, base, theirs, ours)).toBe(swapped);
  });
});

describe("conflicts", () => {
  it.each([
    ["the same range changed differently", "one two three", "one 2 three", "one II three"],
    ["an insertion inside a replaced range", "one two three", "one 2 three", "one tXwo three"],
    ["ranges overlapping in part", "abcdef", "aBCDef", "abcDEF"],
    ["an edit inside a deleted range", "keep this part\n", "keep\n", "keep THIS part\n"],
    ["the whole text replaced on both sides", "old\n", "mine entirely\n", "theirs entirely\n"],
    // Either side alone changes half of one character; together they would make a third character.
    ["both halves of one astral character", "😀", "😁", "\u{1FA00}"],
    ["an astral character replaced while another is put before it", "a😀b", "a😁😀b", "a\u{1FA00}b"],
  ])("%s", (_name, base, ours, theirs) => {
    expect(mergeTexts(dmp, base, ours, theirs)).toBeNull();
    expect(mergeTexts(dmp, base, theirs, ours)).toBeNull();
  });
});

/** Whether a text holds no half of a surrogate pair on its own. */
const wellFormed = (text: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);

/** A small deterministic random source. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const ALPHABET = ["a", "b", "\n", "\r\n", "😀", "😁", "𝒜", "\uFEFF", " ", "é"];

function randomText(next: () => number, units: number): string {
  let out = "";
  while (out.length < units) out += ALPHABET[Math.floor(next() * ALPHABET.length)];
  return out;
}

/** A random edit of `text` that cuts no character in two. */
function randomEdit(next: () => number, text: string): string {
  const chars = Array.from(text);
  const edits = 1 + Math.floor(next() * 4);
  for (let k = 0; k < edits; k++) {
    const at = Math.floor(next() * (chars.length + 1));
    const len = Math.floor(next() * 4);
    chars.splice(at, Math.min(len, chars.length - at), ...Array.from(randomText(next, Math.floor(next() * 5))));
  }
  return chars.join("");
}

describe("one side's ranges", () => {
  it.each([
    ["a full comparison", dmp],
    ["a comparison out of time", hurried],
  ])("rebuild that side exactly and never cut a character in two (%s)", (_name, engine) => {
    const next = random(7);
    for (let round = 0; round < 400; round++) {
      const base = randomText(next, Math.floor(next() * 60));
      const other = randomEdit(next, base);
      const hunks = hunksOf(engine, base, other);
      expect(combineHunks(base, hunks, [])).toBe(other);
      for (let i = 0; i < hunks.length; i++) {
        const h = hunks[i];
        for (const at of [h.from, h.to]) {
          const cut = at > 0 && at < base.length && /[\uD800-\uDBFF]/.test(base[at - 1]) && /[\uDC00-\uDFFF]/.test(base[at]);
          expect(cut, JSON.stringify({ base, other, h })).toBe(false);
        }
        expect(wellFormed(h.text)).toBe(true);
        if (i > 0) expect(hunks[i - 1].to).toBeLessThanOrEqual(h.from);
      }
    }
  });

  it("merge changes made on either side of a mark into exactly both, for any content", () => {
    const next = random(11);
    for (let round = 0; round < 400; round++) {
      const head = randomText(next, Math.floor(next() * 60));
      const tail = randomText(next, Math.floor(next() * 60));
      const base = head + "|" + tail;
      const ours = randomEdit(next, head) + "|" + tail;
      const theirs = head + "|" + randomEdit(next, tail);
      const expected = ours.slice(0, ours.indexOf("|")) + theirs.slice(theirs.indexOf("|"));
      for (const engine of [dmp, hurried]) {
        expect(mergeTexts(engine, base, ours, theirs), JSON.stringify({ base, ours, theirs })).toBe(expected);
        expect(mergeTexts(engine, base, theirs, ours)).toBe(expected);
      }
    }
  });

  it("merge long texts of many repeated lines changed on either side of a mark into exactly both", () => {
    const next = random(17);
    const pool = ["\n", "---\n", "- [ ] task\n", "text 😀\r\n", "same line\n"];
    const randomLines = (count: number) => {
      const out: string[] = [];
      for (let i = 0; i < count; i++) {
        out.push(next() < 0.6 ? pool[Math.floor(next() * pool.length)] : `line ${Math.floor(next() * 1e9)} 𝒜\n`);
      }
      return out;
    };
    const editLines = (ls: string[]) => {
      const out = [...ls];
      for (let k = 0; k < 1 + Math.floor(next() * 20); k++) {
        const at = Math.floor(next() * (out.length + 1));
        out.splice(at, Math.floor(next() * 3), ...randomLines(Math.floor(next() * 3)));
      }
      return out.join("");
    };
    for (let round = 0; round < 40; round++) {
      const head = randomLines(200 + Math.floor(next() * 400));
      const tail = randomLines(200 + Math.floor(next() * 400));
      const base = head.join("") + "| mark |\n" + tail.join("");
      const ours = editLines(head) + "| mark |\n" + tail.join("");
      const theirs = head.join("") + "| mark |\n" + editLines(tail);
      const expected = ours.slice(0, ours.indexOf("| mark |")) + theirs.slice(theirs.indexOf("| mark |"));
      expect(base.length).toBeGreaterThan(4_000);
      for (const engine of [dmp, hurried]) {
        expect(mergeTexts(engine, base, ours, theirs) === expected).toBe(true);
        expect(mergeTexts(engine, base, theirs, ours) === expected).toBe(true);
      }
    }
  });

  it("merge any two edits to a well-formed text, or to a conflict, whichever side is which", () => {
    const next = random(13);
    let merged = 0;
    for (let round = 0; round < 400; round++) {
      const base = randomText(next, 10 + Math.floor(next() * 80));
      const ours = randomEdit(next, base);
      const theirs = randomEdit(next, base);
      for (const engine of [dmp, hurried]) {
        const result = mergeTexts(engine, base, ours, theirs);
        const swapped = mergeTexts(engine, base, theirs, ours);
        // Only the order of two insertions at one point depends on which side is ours.
        expect(swapped === null).toBe(result === null);
        if (result === null) continue;
        expect(swapped!.length).toBe(result.length);
        merged++;
        expect(wellFormed(result)).toBe(true);
      }
    }
    expect(merged).toBeGreaterThan(100);
  });

  it("are ordered and exact for long texts compared out of time", () => {
    const base = lines(200_000);
    const ours = replaced(replaced(base, 150_000, 150_010, "AGENT"), 1_000, 1_000, "FIRST");
    const theirs = base + "appended\n";
    for (const engine of [dmp, hurried]) {
      const h = hunksOf(engine, base, ours);
      expect(combineHunks(base, h, [])).toBe(ours);
      expect(mergeTexts(engine, base, ours, theirs)).toBe(ours + "appended\n");
    }
  });
});
