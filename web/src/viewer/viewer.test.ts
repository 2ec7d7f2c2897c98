import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble } from "../lib/ipcDouble";
import { imagePathOf, resolveImageRef } from "../lib/imageRefs";
import { imageUrl } from "./viewer";

beforeEach(() => setIpcBackend(createIpcDouble()));

describe("the viewer's image URLs", () => {
  it("lead back to their files through the page's one URL map, which the editor's images share", () => {
    const url = imageUrl("/w/proj/My Pics/cat 1.png");
    expect(imagePathOf(url)).toBe("/w/proj/My Pics/cat 1.png");
    // The map holds the 500 most recent conversions of both sides together.
    for (let i = 0; i < 499; i++) resolveImageRef(`img${i}.png`, "/w/proj");
    expect(imagePathOf(url)).toBe("/w/proj/My Pics/cat 1.png");
    imageUrl("/w/proj/last.png");
    expect(imagePathOf(url)).toBeNull();
  });
});
