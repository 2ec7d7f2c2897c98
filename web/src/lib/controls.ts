// The shared controls, each in its own lazily loaded chunk.

import { lazyChunk } from "./lazy";

export const ToggleChunk = lazyChunk("Toggle", () => import("../components/Toggle"));
export const CommandLinkChunk = lazyChunk("CommandLink", () => import("../components/CommandLink"));
export const PanelEmptyChunk = lazyChunk("PanelEmpty", () => import("../components/PanelEmpty"));
export const PanelScrollChunk = lazyChunk("PanelScroll", () => import("../components/PanelScroll"));
