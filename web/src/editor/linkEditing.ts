// Following links with a modified press, and completing link targets while typing.

import type { Extension } from "@codemirror/state";
import type { EditorConfig } from "./extensions";

/** Following links in the live and reading modes. */
export function linkFollowing(): Extension {
  return [];
}

/** Link completion for a host with a folder. */
export function linkCompletion(_config: EditorConfig): Extension {
  return [];
}
