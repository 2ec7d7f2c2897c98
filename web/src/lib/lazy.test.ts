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

  it("preloads every chunk once when idle, with a timer where idle callbacks are missing", async () => {
    vi.resetModules();
    const { lazyChunk, preloadLazyChunks } = await import("./lazy");
    const loaded: string[] = [];
    for (const name of ["A", "B"]) lazyChunk(name, async () => (loaded.push(name), { default: () => null }));
    vi.useFakeTimers();
    const done = preloadLazyChunks({}, 1500);
    await vi.advanceTimersByTimeAsync(1499);
    expect(loaded).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(loaded).toEqual(["A", "B"]);
    vi.useRealTimers();
    await preloadLazyChunks({});
    expect(loaded).toEqual(["A", "B"]);
  });

  it("uses the idle callback when the web view has one", async () => {
    vi.resetModules();
    const { lazyChunk, preloadLazyChunks } = await import("./lazy");
    let loaded = 0;
    lazyChunk("C", async () => (loaded++, { default: () => null }));
    let idle: (() => void) | null = null;
    const p = preloadLazyChunks({ requestIdleCallback: (cb) => (idle = cb) });
    expect(loaded).toBe(0);
    idle!();
    await p;
    expect(loaded).toBe(1);
  });
});
