// The property editor's state inside the main editor's state: which field is open (property
// index, key or value, where its caret goes, and an epoch that grows with every change the
// property editor did not make), the source-editing flag, and the properties view of the state.

import { Annotation, StateEffect, StateField, type EditorState } from "@codemirror/state";
import { livePreviewConfig } from "../live/config";
import { parseProperties, viewFrontMatter, type Properties } from "./model";

export type Part = "key" | "value";
/** Where an opened field puts its caret: everything selected, an offset, or its end. */
export type FieldCaret = "all" | number | null;

export interface PropEditor {
  index: number;
  part: Part;
  caret: FieldCaret;
  epoch: number;
}

export const openFieldEffect = StateEffect.define<{ index: number; part: Part; caret: FieldCaret }>();
export const closeFieldEffect = StateEffect.define<null>();
export const sourceEditingEffect = StateEffect.define<boolean>();
/** Marks the main editor's transactions that carry a property field's own text. */
export const fieldWrite = Annotation.define<boolean>();

/** The properties of a state's front matter (first 100 lines), or null when there is none or it does not parse. */
export function propertiesOfState(state: EditorState): Properties | null {
  const fm = viewFrontMatter(state.doc);
  return fm ? parseProperties(state.doc.sliceString(0, fm.to), fm) : null;
}

export const sourceEditingField = StateField.define<boolean>({
  create: () => false,
  update(value, tr) {
    let v = value;
    for (const e of tr.effects) if (e.is(sourceEditingEffect)) v = e.value;
    // The flag lasts while the cursor stays inside the front matter.
    if (v && (tr.selection || tr.docChanged)) {
      const fm = viewFrontMatter(tr.state.doc);
      if (!fm || tr.state.selection.main.head > fm.to) v = false;
    }
    return v;
  },
});

export const propEditorField = StateField.define<PropEditor | null>({
  create: () => null,
  update(value, tr) {
    let v = value;
    if (v && tr.docChanged && tr.annotation(fieldWrite) !== true) v = { ...v, epoch: v.epoch + 1 };
    for (const e of tr.effects) {
      if (e.is(openFieldEffect)) v = { ...e.value, epoch: (v?.epoch ?? value?.epoch ?? 0) + 1 };
      else if (e.is(closeFieldEffect)) v = null;
    }
    if (v && (tr.state.readOnly || !tr.state.facet(livePreviewConfig) || tr.state.field(sourceEditingField, false))) v = null;
    // A property that is gone closes its field.
    if (v && tr.docChanged && (propertiesOfState(tr.state)?.props.length ?? 0) <= v.index) v = null;
    return v;
  },
});

export function propEditorOf(state: EditorState): PropEditor | null {
  return state.field(propEditorField, false) ?? null;
}

export function sourceEditing(state: EditorState): boolean {
  return state.field(sourceEditingField, false) ?? false;
}

/** Whether the properties view replaces the front matter in this state. */
export function viewActive(state: EditorState): boolean {
  return !!state.facet(livePreviewConfig) && !sourceEditing(state) && propertiesOfState(state) !== null;
}
