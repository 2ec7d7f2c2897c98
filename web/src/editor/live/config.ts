// The live-preview configuration an editor state carries in live and reading modes.

import { Facet } from "@codemirror/state";

export interface LivePreviewConfig {
  /** Live mode: an element's source comes back while the selection touches it. */
  revealOnSelection: boolean;
  resolveImage: (reference: string) => string | null;
  /** The document's folder, or null. */
  docDir: string | null;
  /** Opens a local file a link names (its absolute path); the main editor opens it as a tab. */
  openLink?: (path: string) => unknown;
}

export const livePreviewConfig = Facet.define<LivePreviewConfig, LivePreviewConfig | null>({
  combine: (values) => values[values.length - 1] ?? null,
});

/** The document path up to its last "/" (null for a root-level or absent path). */
export function docDirOf(path: string | null): string | null {
  if (path === null) return null;
  const i = path.lastIndexOf("/");
  return i > 0 ? path.slice(0, i) : null;
}
