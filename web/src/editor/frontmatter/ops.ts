// What the properties view does to the document and the editor: open, move and close a field,
// add and delete properties, switch to the YAML source, insert a skill's front matter, and enter
// the widget from the arrow keys or at a position.

import { EditorSelection, type EditorState, type SelectionRange, type StateEffect } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { isolateHistory } from "@codemirror/commands";
import { translate } from "../../lib/i18n";
import { livePreviewConfig } from "../live/config";
import { documentFrontMatter, type Properties, type Property } from "./model";
import { activeField } from "./field";
import {
  closeFieldEffect,
  openFieldEffect,
  propEditorOf,
  propertiesOfState,
  sourceEditing,
  sourceEditingEffect,
  viewActive,
  type FieldCaret,
  type Part,
} from "./state";

/** The start of the line after the front matter (its end on the last line). */
export function afterFrontMatter(state: EditorState, props: Properties): number {
  const end = props.frontMatter.to;
  return end < state.doc.length ? end + 1 : end;
}

function partOf(p: Property, wished: Part): Part {
  return wished === "value" && p.editable ? "value" : "key";
}

/**
 * Opens (or moves) the field on a property's key or value. Without an explicit selection the main
 * cursor goes to the key's or value's start.
 */
export function openField(view: EditorView, index: number, part: Part, caret: FieldCaret, extra: { selection?: EditorSelection | SelectionRange } = {}): boolean {
  const state = view.state;
  if (state.readOnly || !viewActive(state)) return false;
  const props = propertiesOfState(state);
  const p = props?.props[index];
  if (!p) return false;
  activeField(view)?.flush();
  const actual = partOf(p, part);
  const at = actual === "key" ? p.keyFrom : p.valueFrom;
  view.dispatch({
    selection: extra.selection ?? EditorSelection.cursor(at),
    effects: openFieldEffect.of({ index, part: actual, caret }),
    annotations: isolateHistory.of("full"),
    userEvent: "select",
  });
  return true;
}

/** Closes an open field; a cursor inside the front matter moves to the line after it. */
export function closeField(view: EditorView, selection?: EditorSelection | SelectionRange): boolean {
  if (!propEditorOf(view.state)) return false;
  activeField(view)?.flush();
  const props = propertiesOfState(view.state);
  let sel = selection;
  if (!sel && props && view.state.selection.main.head <= props.frontMatter.to) sel = EditorSelection.cursor(afterFrontMatter(view.state, props));
  view.dispatch({ selection: sel, effects: closeFieldEffect.of(null), annotations: isolateHistory.of("full"), userEvent: "select" });
  return true;
}

/** The effects that close an open field (for a transaction that does more). */
export function closeFieldEffects(state: EditorState): StateEffect<unknown>[] {
  return propEditorOf(state) ? [closeFieldEffect.of(null)] : [];
}

/** Switches the front matter to its YAML source, the cursor at the start of the document's second line. */
export function editSource(view: EditorView): void {
  activeField(view)?.flush();
  const second = view.state.doc.lines > 1 ? view.state.doc.line(2).from : 0;
  view.dispatch({ selection: EditorSelection.cursor(second), effects: [...closeFieldEffects(view.state), sourceEditingEffect.of(true)], userEvent: "select" });
  view.focus();
}

/** Removes a property's lines with their line break and closes any field. */
export function deleteProperty(view: EditorView, index: number): void {
  activeField(view)?.flush();
  const p = propertiesOfState(view.state)?.props[index];
  if (!p) return;
  view.dispatch({ changes: { from: p.from, to: Math.min(p.to + 1, view.state.doc.length) }, effects: closeFieldEffects(view.state), userEvent: "delete" });
}

/**
 * Whether a property can be added: a writable editor whose document has no front matter at all, or
 * front matter whose first 100 lines hold it and whose lines parse as properties, or front matter
 * closing further down (it gets the line in its source; never a second block).
 */
export function canAddProperty(state: EditorState): boolean {
  const whole = documentFrontMatter(state.doc);
  if (!whole) return true;
  return propertiesOfState(state) !== null || whole.closeLine > 100;
}

/** Adds a property named "props.newName": before the closing fence, or in a new front matter at the start. */
export function addProperty(view: EditorView): boolean {
  const state = view.state;
  if (state.readOnly || !canAddProperty(state)) return false;
  activeField(view)?.flush();
  const name = translate("props.newName");
  const line = `${name}: \n`;
  const whole = documentFrontMatter(view.state.doc);
  const props = propertiesOfState(view.state);
  let at: number;
  let insert: string;
  let nameFrom: number;
  let index: number;
  if (whole) {
    at = view.state.doc.line(whole.closeLine).from;
    insert = line;
    nameFrom = at;
    index = props ? props.props.length : 0;
  } else {
    at = 0;
    insert = `---\n${line}---\n\n`;
    nameFrom = 4;
    index = 0;
  }
  const showView = view.state.facet(livePreviewConfig) !== null && !sourceEditing(view.state) && (!whole || props !== null);
  view.dispatch({
    changes: { from: at, insert },
    selection: showView ? EditorSelection.cursor(nameFrom) : EditorSelection.single(nameFrom, nameFrom + name.length),
    userEvent: "input",
    scrollIntoView: true,
  });
  if (showView && !openField(view, index, "key", "all")) view.dispatch({ selection: EditorSelection.single(nameFrom, nameFrom + name.length) });
  view.focus();
  return true;
}

/** Inserts a skill's front matter ("name" and "description") at the start and opens the first value. */
export function insertSkillFrontmatter(view: EditorView): boolean {
  if (view.state.readOnly || documentFrontMatter(view.state.doc)) return false;
  activeField(view)?.flush();
  const insert = "---\nname: \ndescription: \n---\n\n";
  const nameEnd = "---\nname: ".length;
  view.dispatch({ changes: { from: 0, insert }, selection: EditorSelection.cursor(nameEnd), userEvent: "input", scrollIntoView: true });
  openField(view, 0, "value", null);
  view.focus();
  return true;
}

/** Entering from above or below: the first or last property, its value when editable, else its key. */
export function enterEdge(view: EditorView, fromAbove: boolean): boolean {
  const props = propertiesOfState(view.state);
  if (!props || props.props.length === 0 || view.state.readOnly) return false;
  const index = fromAbove ? 0 : props.props.length - 1;
  return openField(view, index, "value", null);
}

/**
 * Entering at a position: the last property whose lines begin at or before it, its value when
 * editable and the position lies in the value's part of the lines, else its key, the caret at the
 * matching offset; an already open field only moves its caret.
 */
export function enterAtPosition(view: EditorView, pos: number): boolean {
  const props = propertiesOfState(view.state);
  if (!props || view.state.readOnly) return false;
  let index = -1;
  props.props.forEach((p, i) => {
    if (p.from <= pos) index = i;
  });
  if (index < 0) return false;
  const p = props.props[index];
  const inValue = p.editable && pos >= p.valueFrom && pos <= p.to;
  const part: Part = inValue ? "value" : "key";
  const text = inValue ? p.value : p.key;
  const caret = Math.max(0, Math.min(text.length, pos - (inValue ? p.valueFrom : p.keyFrom)));
  const cur = propEditorOf(view.state);
  const field = activeField(view);
  if (cur && cur.index === index && cur.part === part && field) {
    field.placeCaret(caret);
    field.focus();
    return true;
  }
  return openField(view, index, part, caret);
}
