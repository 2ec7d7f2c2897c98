import { describe, expect, it, vi } from "vitest";

describe("lazy chunks", () => {
  it("retries a failed load on the next use", async () => {
    vi.resetModules();
    const { lazyChunk } = await import("./lazy");
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    let attempts = 0;
    const chunk = lazyChunk("Flaky", async () => {
      attempts++;
      if (attempts === 1) throw new Error("network");
      return { default: () => null };
    });
    await expect(chunk.load()).rejects.toThrow("network");
    expect(err).toHaveBeenCalledWith("[twick] lazy chunk:", "Flaky", expect.any(Error));
    await expect(chunk.load()).resolves.toHaveProperty("default");
    await chunk.load();
    expect(attempts).toBe(2);
    err.mockRestore();
  });

  it("preloads every chunk once, after the next drawn frame where idle callbacks are missing", async () => {
    vi.resetModules();
    const { lazyChunk, preloadLazyChunks } = await import("./lazy");
    const loaded: string[] = [];
    for (const name of ["A", "B"]) lazyChunk(name, async () => (loaded.push(name), { default: () => null }));
    let frame: (() => void) | null = null;
    const done = preloadLazyChunks({ requestAnimationFrame: (cb) => ((frame = cb), 1) });
    await Promise.resolve();
    expect(loaded).toEqual([]);
    frame!();
    await done;
    expect(loaded).toEqual(["A", "B"]);
    await preloadLazyChunks({});
    expect(loaded).toEqual(["A", "B"]);
  });

  it("uses the idle callback when the web view has one", async () => {
    vi.resetModules();
    const { lazyChunk, preloadLazyChunks } = await import("./lazy");
    let loaded = 0;
    lazyChunk("C", async () => (loaded++, { default: () => null }));
    let idle: ((d: { timeRemaining(): number; didTimeout: boolean }) => void) | null = null;
    const p = preloadLazyChunks({ requestIdleCallback: (cb) => ((idle = cb), 1) });
    expect(loaded).toBe(0);
    idle!({ timeRemaining: () => 10, didTimeout: false });
    await p;
    expect(loaded).toBe(1);
  });
});
