// Interface pieces that the first frame does not need are separate chunks, loaded on first use
// and preloaded once when the web view is idle after start-up.

import { lazy, type ComponentType } from "react";
import { requestIdle, type IdleHost } from "./idle";

type Loader<P> = () => Promise<{ default: ComponentType<P> }>;

const loaders = new Map<string, () => Promise<unknown>>();

/**
 * A lazily loaded component. A failed load is logged with the label "lazy chunk" and forgotten,
 * so the next use tries again (React's own lazy would keep the failure for the page's life).
 */
export function lazyChunk<P extends object>(name: string, load: Loader<P>) {
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  // React keeps a lazy component's failure for good, so a failed load also swaps in a fresh lazy
  // component: the next render that reads `Component` loads the chunk again.
  let component: ReturnType<typeof lazy<ComponentType<P>>>;
  const once = () => {
    if (!pending) {
      pending = load().catch((e) => {
        console.error("[twick] lazy chunk:", name, e);
        pending = null;
        component = lazy(once);
        throw e;
      });
    }
    return pending;
  };
  component = lazy(once);
  loaders.set(name, once);
  return {
    name,
    load: once,
    get Component() {
      return component;
    },
  };
}

export function chunkNames(): string[] {
  return [...loaders.keys()];
}

let preloaded = false;

/** Preloads every registered chunk once, when the web view is idle (see lib/idle for engines without idle callbacks). */
export function preloadLazyChunks(host?: IdleHost): Promise<void> {
  if (preloaded) return Promise.resolve();
  preloaded = true;
  return new Promise<void>((resolve) => {
    requestIdle(
      () => {
        void Promise.allSettled([...loaders.values()].map((l) => l())).then(() => resolve());
      },
      5000,
      host,
    );
  });
}
