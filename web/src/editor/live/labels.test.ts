import { describe, expect, it } from "vitest";
import { parseImageLabel, resizedLabel, shortenUrl } from "./labels";

describe("shortened URLs", () => {
  it.each([
    ["https://example.com", "example.com"],
    ["https://example.com/", "example.com"],
    ["http://example.com/docs", "example.com/docs"],
    ["https://example.com/a/b/c", "example.com/a/…"],
    ["https://example.com/abcdefghijklmnopqrstuvwxyz/x", "example.com/abcdefghijklmnopq…/…"],
    ["https://example.com/abcdefghijklmnopqr", "example.com/abcdefghijklmnopqr"],
    ["https://example.com/a?q=1", "example.com/a"],
    ["data:image/png;base64,AAAA", "data:…"],
    ["../notes/file.md", "file.md"],
    ["C:\\dir\\name.txt", "name.txt"],
    ["./a-very-long-file-name-that-goes-on.md", "a-very-long-file-name-t…"],
    ["  https://example.com/x  ", "example.com/x"],
  ])("%s → %s", (url, want) => {
    expect(shortenUrl(url)).toBe(want);
  });
});

describe("image labels", () => {
  it.each([
    ["logo|120", { alt: "logo", width: 120, height: null }],
    ["photo|640x480", { alt: "photo", width: 640, height: 480 }],
    ["a|b", { alt: "a|b", width: null, height: null }],
    ["logo\\|120", { alt: "logo", width: 120, height: null }],
    ["logo|0", { alt: "logo|0", width: null, height: null }],
    ["logo|10x0", { alt: "logo|10x0", width: null, height: null }],
    ["plain", { alt: "plain", width: null, height: null }],
  ])("%s", (label, want) => {
    expect(parseImageLabel(label)).toMatchObject(want);
  });

  it.each([
    ["logo|200x100", 300, 1, false, "logo|300x150"],
    ["logo|200x100", 450, 1.5, false, "logo|300x150"],
    ["logo", 123.4, 1, false, "logo|123"],
    ["logo|120", 120, 1, false, null],
    ["logo\\|50", 80, 1, true, "logo\\|80"],
    ["logo", 80, 1, true, "logo\\|80"],
    ["tiny|10x10", 0.2, 1, false, "tiny|1x1"],
  ])("%s resized to %d px at zoom %d", (label, width, zoom, inTable, want) => {
    expect(resizedLabel(label, width, zoom, inTable)).toBe(want);
  });
});
