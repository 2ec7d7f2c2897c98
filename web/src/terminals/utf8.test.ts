import { describe, expect, it } from "vitest";
import { Utf8Repair } from "./utf8";

const dec = (parts: number[][]) => {
  const r = new Utf8Repair();
  const out: number[] = [];
  for (const p of parts) out.push(...r.push(Uint8Array.from(p)));
  return new TextDecoder().decode(Uint8Array.from(out));
};
const bytes = (s: string) => [...new TextEncoder().encode(s)];

describe("UTF-8 repair of terminal output", () => {
  it.each([
    ["plain text", [bytes("hello")], "hello"],
    ["a character split over three chunks", [bytes("日本").slice(0, 2), bytes("日本").slice(2, 4), bytes("日本").slice(4)], "日本"],
    ["a stray byte", [[0x61, 0xff, 0x62]], "a\ufffdb"],
    ["a lead without its continuation", [[0xc3, 0x28]], "\ufffd("],
    ["a truncated three-byte sequence", [[0xe6, 0x97, 0x41]], "\ufffdA"],
    ["an encoded surrogate", [[0xed, 0xa0, 0x80]], "\ufffd\ufffd\ufffd"],
    ["an overlong form", [[0xc0, 0xaf]], "\ufffd\ufffd"],
    ["a four-byte character split", [bytes("😀").slice(0, 1), bytes("😀").slice(1)], "😀"],
    ["a carried lead whose next chunk starts wrong", [[0x61, 0xe6], [0x41, 0x42]], "a\ufffdAB"],
    ["a carried pair cut short by a stray byte", [[0xf0, 0x9f], [0xff, 0x61]], "\ufffd\ufffda"],
    ["bytes past the last code point", [[0xf4, 0x90, 0x80, 0x80]], "\ufffd\ufffd\ufffd\ufffd"],
    ["leads that never start a sequence", [[0xc1, 0xf5, 0x80]], "\ufffd\ufffd\ufffd"],
    ["valid text after a replacement", [[0xff, ...bytes("é日😀")]], "\ufffdé日😀"],
  ])("%s", (_name, parts, text) => {
    expect(dec(parts)).toBe(text);
  });

  it("matches the standard decoder on mixed valid and malformed output cut anywhere", () => {
    // Seeded: valid text (ASCII runs, two-, three- and four-byte characters) with malformed bytes
    // mixed in, cut into chunks of random sizes, so chunk ends fall inside characters and inside
    // malformed runs.
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const valid = [bytes("a"), bytes("plain words "), bytes("é"), bytes("日"), bytes("😀")];
    const malformed = [[0xff], [0xc3], [0xe6, 0x97], [0xed, 0xa0, 0x80], [0xf0, 0x9f], [0xe0, 0x80], [0xf4, 0x90], [0x80, 0xbf]];
    for (let round = 0; round < 300; round++) {
      const all: number[] = [];
      const withMalformed = round % 2 === 0;
      for (let k = 0; k < 80; k++) {
        const pick = withMalformed ? rand(valid.length + malformed.length) : rand(valid.length);
        all.push(...(pick < valid.length ? valid[pick] : malformed[pick - valid.length]));
      }
      const parts: number[][] = [];
      for (let at = 0; at < all.length; ) {
        const n = 1 + rand(round % 3 === 0 ? 40 : 12);
        parts.push(all.slice(at, at + n));
        at += n;
      }
      // Compared as bytes: what the emulator is handed must already be valid. What the last chunk
      // leaves incomplete stays carried, where the standard decoder ends it with one U+FFFD.
      const r = new Utf8Repair();
      const got: number[] = [];
      for (const p of parts) got.push(...r.push(Uint8Array.from(p)));
      const want = bytes(new TextDecoder().decode(Uint8Array.from(all)));
      const carried = want.length - got.length;
      expect(carried === 0 || carried === 3).toBe(true);
      expect(got).toEqual(want.slice(0, got.length));
    }
  });

  it("passes valid chunks through as they are", () => {
    const r = new Utf8Repair();
    const chunk = Uint8Array.from(bytes("ok é"));
    expect(r.push(chunk)).toBe(chunk);
    // A valid chunk cut inside its last character: the part before the cut is a view, not a copy.
    const cut = Uint8Array.from(bytes("ok 日本").slice(0, -1));
    const head = r.push(cut);
    expect(head.buffer).toBe(cut.buffer);
    expect([...head]).toEqual(bytes("ok 日"));
    expect([...r.push(Uint8Array.from(bytes("本").slice(-1)))]).toEqual(bytes("本"));
  });
});
