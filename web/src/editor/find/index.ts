// Find and replace: the search state with the system's own panel at the top and literal matching.

import { search } from "@codemirror/search";
import type { Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { FindPanel } from "./panel";

const findTheme = EditorView.baseTheme({
  ".tw-find": {
    display: "flex",
    flexDirection: "column",
    gap: "4px",
    padding: "6px 8px",
    fontSize: "13px",
    fontFamily: "system-ui, sans-serif",
  },
  ".tw-find-row": { display: "flex", alignItems: "center", gap: "4px" },
  ".tw-find-row[hidden]": { display: "none" },
  ".tw-find-field": {
    flex: "1 1 auto",
    minWidth: "0",
    padding: "3px 6px",
    border: "1px solid #d4d4d8",
    borderRadius: "4px",
    background: "transparent",
    color: "inherit",
    font: "inherit",
    outline: "none",
  },
  ".tw-find-field:focus": { borderColor: "#2563eb" },
  ".tw-find-field.tw-find-failing": { borderColor: "#dc2626", background: "rgba(220, 38, 38, 0.08)" },
  ".tw-find-count": { minWidth: "3.5em", textAlign: "center", color: "#6b7280", fontVariantNumeric: "tabular-nums" },
  ".tw-find-button": {
    padding: "2px 8px",
    border: "1px solid transparent",
    borderRadius: "4px",
    background: "transparent",
    color: "inherit",
    font: "inherit",
    cursor: "pointer",
  },
  ".tw-find-button:hover": { background: "rgba(127, 127, 127, 0.15)" },
  ".tw-find-toggle[aria-pressed=true]": { borderColor: "#2563eb", background: "rgba(37, 99, 235, 0.12)" },
  "&dark .tw-find-field": { borderColor: "#52525b" },
  "&dark .tw-find-field:focus": { borderColor: "#60a5fa" },
  "&dark .tw-find-count": { color: "#a1a1aa" },
  "&dark .tw-find-toggle[aria-pressed=true]": { borderColor: "#60a5fa", background: "rgba(96, 165, 250, 0.15)" },
});

export function findExtension(): Extension {
  return [search({ top: true, literal: true, createPanel: (view) => new FindPanel(view) }), findTheme];
}
