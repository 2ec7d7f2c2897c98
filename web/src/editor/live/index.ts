// The live preview of live and reading modes: inline rendering, block widgets and their look.

import type { Extension } from "@codemirror/state";
import { blockArrowKeys, blockWidgets } from "./blocks";
import { expandedLink, inlineAtomic, inlinePreview, zoomRemeasure } from "./inline";
import { livePreviewTheme } from "./theme";

export { livePreviewConfig, docDirOf, type LivePreviewConfig } from "./config";

export function livePreview(): Extension {
  return [expandedLink, inlinePreview, inlineAtomic, zoomRemeasure, blockWidgets(), blockArrowKeys(), livePreviewTheme];
}
