// Pasted and dropped images become attachments beside the document, and files dragged from the
// file tree become relative links.

import { EditorSelection, StateEffect, StateField, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { opensAs } from "../lib/opensAs";
import { encodeLinkPath, escapeLinkText } from "./links";
import type { DocumentStore } from "../documents/documentStore";

export const TREE_PATH_MIME = "application/x-twick-path";

/** Only LF ends a line in the editor: CR LF and a lone CR in text from outside become LF. */
export function normalizeLineBreaks(text: string): string {
  return text.indexOf("\r") < 0 ? text : text.replace(/\r\n?/g, "\n");
}

/** Pasted and dropped text reaches the editor with LF line breaks only. */
export const lineBreakFilter: Extension = EditorView.clipboardInputFilter.of(normalizeLineBreaks);

/** The relative path from a folder to a target: ".." per remaining folder part, then the target's rest. */
export function relativePath(fromDir: string, target: string): string {
  const a = fromDir.split("/").filter((s) => s !== "");
  const b = target.split("/").filter((s) => s !== "");
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  const parts = [...a.slice(i).map(() => ".."), ...b.slice(i)];
  return parts.length === 0 ? "." : parts.join("/");
}

function docDir(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/**
 * The text a tree drop inserts: an image reference or a named link. The path is written so that it
 * stays one link target (blanks, parentheses and the like percent-encoded) and the name so that it
 * stays the link's text (brackets escaped).
 */
export function treeLinkText(docPath: string, dragged: string): string {
  const rel = relativePath(docDir(docPath), dragged);
  if (opensAs(dragged) === "image") return `![](${encodeLinkPath(rel, { image: true })})`;
  const name = dragged.slice(dragged.lastIndexOf("/") + 1).replace(/\.md$/i, "");
  return `[${escapeLinkText(name)}](${encodeLinkPath(rel)})`;
}

export interface ImageSource {
  name: string;
  type: string;
  bytes(): Promise<Uint8Array>;
}

function fromFile(file: File): ImageSource {
  return {
    name: file.name,
    type: file.type,
    bytes: async () => new Uint8Array(await file.arrayBuffer()),
  };
}

const trackInsertion = StateEffect.define<{ id: number; pos: number }>();
const untrackInsertion = StateEffect.define<number>();

/**
 * Insertion points of pastes and drops whose attachments are still being written, kept in step
 * with the edits made meanwhile (text typed at the point stays after it).
 */
const pendingInsertions = StateField.define<ReadonlyMap<number, number>>({
  create: () => new Map(),
  update(value, tr) {
    let next = value;
    if (tr.docChanged && value.size > 0) {
      next = new Map([...value].map(([id, pos]) => [id, tr.changes.mapPos(pos, -1)]));
    }
    for (const e of tr.effects) {
      if (e.is(trackInsertion)) next = new Map(next).set(e.value.id, e.value.pos);
      else if (e.is(untrackInsertion) && next.has(e.value)) {
        const m = new Map(next);
        m.delete(e.value);
        next = m;
      }
    }
    return next;
  },
});

let insertionIds = 0;

/**
 * Saves each image as an attachment, in order, then inserts their references at a position as
 * one user input. A failed save stops everything: nothing is inserted. The position follows the
 * edits made while the attachments are written (where the editor tracks it).
 */
export async function insertImages(
  view: EditorView,
  docs: DocumentStore,
  images: ImageSource[],
  pos: number,
): Promise<boolean> {
  const docPath = docs.state.path;
  if (docPath === null || images.length === 0) return false;
  const id = ++insertionIds;
  const tracked = view.state.field(pendingInsertions, false) !== undefined;
  if (tracked) view.dispatch({ effects: trackInsertion.of({ id, pos }) });
  const untrack = () => {
    if (tracked && view.state.field(pendingInsertions, false)?.has(id)) {
      view.dispatch({ effects: untrackInsertion.of(id) });
    }
  };
  const refs: string[] = [];
  for (const image of images) {
    const hint = image.name !== "" ? image.name : image.type !== "" ? image.type : null;
    const rel = await docs.saveAttachment(docPath, await image.bytes(), hint);
    if (rel === null) {
      untrack();
      return false;
    }
    refs.push(rel);
  }
  const at = (tracked ? view.state.field(pendingInsertions, false)?.get(id) : undefined) ?? pos;
  // The document may have changed while the attachments were written.
  if (docs.state.path !== docPath || view.state.doc.length < at) {
    untrack();
    return false;
  }
  const text = refs.map((r) => `![](${r})`).join("\n");
  const cursor = refs.length === 1 ? at + 2 : at + text.length;
  view.dispatch({
    changes: { from: at, insert: text },
    selection: EditorSelection.cursor(cursor),
    userEvent: "input.paste",
    effects: tracked && view.state.field(pendingInsertions, false)?.has(id) ? untrackInsertion.of(id) : [],
  });
  view.focus();
  return true;
}

function readOnly(view: EditorView): boolean {
  return view.state.readOnly;
}

/** The host slot's paste and drop handling for the main editor. */
export function pasteDropExtension(docs: DocumentStore): Extension {
  return [pendingInsertions, handlers(docs)];
}

function handlers(docs: DocumentStore): Extension {
  return EditorView.domEventHandlers({
    paste(event, view) {
      if (readOnly(view) || docs.state.path === null) return false;
      const items = event.clipboardData ? Array.from(event.clipboardData.items) : [];
      const item = items.find((i) => i.kind === "file" && i.type.startsWith("image/"));
      const file = item?.getAsFile();
      if (!file) return false;
      event.preventDefault();
      void insertImages(view, docs, [fromFile(file)], view.state.selection.main.head);
      return true;
    },
    dragover(event) {
      const types = event.dataTransfer ? Array.from(event.dataTransfer.types) : [];
      if (types.includes(TREE_PATH_MIME) || types.includes("Files")) event.preventDefault();
      return false;
    },
    drop(event, view) {
      if (readOnly(view)) return false;
      const docPath = docs.state.path;
      if (docPath === null || !event.dataTransfer) return false;
      const at = view.posAtCoords({ x: event.clientX, y: event.clientY });
      const pos = at ?? view.state.selection.main.head;
      const dragged = event.dataTransfer.getData(TREE_PATH_MIME);
      if (dragged) {
        event.preventDefault();
        const text = normalizeLineBreaks(treeLinkText(docPath, dragged));
        view.dispatch({
          changes: { from: pos, insert: text },
          selection: EditorSelection.cursor(pos + text.length),
          userEvent: "input.drop",
        });
        view.focus();
        return true;
      }
      const images = Array.from(event.dataTransfer.files).filter((f) => f.type.startsWith("image/"));
      if (images.length === 0) return false;
      event.preventDefault();
      void insertImages(view, docs, images.map(fromFile), pos);
      return true;
    },
  });
}
