import { describe, expect, it } from "vitest";
import { imagePathOf, imageTarget, resolveImageRef } from "./imageRefs";

const conv = (p: string) => `asset:${p}`;

describe("image references", () => {
  it.each([
    ["pic.png", { path: "/d/pic.png" }],
    ["./img/pic.png", { path: "/d/img/pic.png" }],
    ["/d/sub/pic.png", { path: "/d/sub/pic.png" }],
    ["../other/pic.png", null],
    ["/etc/passwd", null],
    ["   ", null],
    ["https://example.com/a.png", { url: "https://example.com/a.png" }],
    ["data:image/png;base64,AA", { url: "data:image/png;base64,AA" }],
    // Local references are percent-decoded, and stay as written when they do not decode.
    ["a%20b.png", { path: "/d/a b.png" }],
    ["%E2%82%AC.png", { path: "/d/€.png" }],
    ["bad%E0%A4%A.png", { path: "/d/bad%E0%A4%A.png" }],
    ["x%2F..%2Fy.png", { path: "/d/x%2F..%2Fy.png" }],
    ["%2E%2E/secret.png", null],
    // Local file URLs are their paths, under the same folder rule.
    ["file:///d/a.png", { path: "/d/a.png" }],
    ["file://localhost/d/my%20pic.png", { path: "/d/my pic.png" }],
    ["file:///elsewhere/a.png", null],
    ["file://server/d/a.png", null],
    ["a\0.png", null],
  ])("%j", (ref, want) => {
    expect(() => imageTarget(ref, "/d")).not.toThrow();
    expect(imageTarget(ref, "/d")).toEqual(want);
  });

  it("without a document folder only URLs resolve", () => {
    expect(imageTarget("pic.png", null)).toBeNull();
    expect(imageTarget("https://e.com/a.png", null)).toEqual({ url: "https://e.com/a.png" });
  });

  it("remembers each converted URL's path, the most recent 500", () => {
    const first = resolveImageRef("img0.png", "/m", conv)!;
    expect(imagePathOf(first)).toBe("/m/img0.png");
    for (let i = 1; i <= 500; i++) resolveImageRef(`img${i}.png`, "/m", conv);
    expect(imagePathOf(first)).toBeNull();
    expect(imagePathOf("asset:/m/img500.png")).toBe("/m/img500.png");
    expect(imagePathOf("asset:/m/img1.png")).toBe("/m/img1.png");
  });
});
