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
  ])("%s", (_name, parts, text) => {
    expect(dec(parts)).toBe(text);
  });

  it("passes valid chunks through as they are", () => {
    const r = new Utf8Repair();
    const chunk = Uint8Array.from(bytes("ok é"));
    expect(r.push(chunk)).toBe(chunk);
  });
});
