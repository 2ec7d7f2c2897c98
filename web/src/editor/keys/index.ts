// The structural keys of the editor (high precedence): Enter, Backspace, Tab, Shift-Tab, Mod-] and
// Mod-[ act on the list, quote, code block or table around the cursor, smallest block first, and
// fall back to the plain editing commands.

import { Prec, type EditorState, type Extension } from "@codemirror/state";
import { keymap, type EditorView } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { deleteCharBackward, indentLess, indentMore, insertNewlineAndIndent } from "@codemirror/commands";
import type { SyntaxNode } from "@lezer/common";
import { catchUpTree } from "../extensions";
import { lineContainers } from "./containers";
import { handlers, type Kind, type StructuralKey } from "./handlers";

const KIND_OF: Record<string, Kind> = {
  ListItem: "list",
  Blockquote: "quote",
  FencedCode: "code",
  CodeBlock: "code",
  Table: "table",
};

export interface KindNode {
  kind: Kind;
  node: SyntaxNode;
}

/** The blocks around the main cursor, smallest first. */
export function blockKinds(state: EditorState, key: StructuralKey): KindNode[] {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  const tree = syntaxTree(state);
  const starts: SyntaxNode[] = [tree.resolveInner(head, -1)];
  const first = line.text.search(/\S/);
  if (first >= 0) starts.push(tree.resolveInner(line.from + first, 1));
  const lc = lineContainers(state, line);
  if (lc.end < line.text.length) starts.push(tree.resolveInner(line.from + lc.end, 1));
  if (key === "Backspace") {
    // The container whose marker ends right before the cursor (blanks after it included).
    const before = line.text.slice(0, head - line.from);
    const markEnd = line.from + before.replace(/[ \t]+$/, "").length;
    for (const c of lc.containers) {
      const mark = c.node.firstChild;
      if (mark && (mark.name === "QuoteMark" || mark.name === "ListMark") && mark.to === markEnd) starts.push(c.node);
      if (c.kind === "quote" && c.present && c.quoteMark >= 0 && line.from + c.quoteMark + 1 === markEnd) starts.push(c.node);
    }
  }
  const seen = new Set<string>();
  const out: KindNode[] = [];
  for (const s of starts) {
    for (let n: SyntaxNode | null = s; n; n = n.parent) {
      const kind = KIND_OF[n.name];
      if (!kind) continue;
      const id = `${n.name}:${n.from}:${n.to}`;
      if (seen.has(id)) continue;
      seen.add(id);
      out.push({ kind, node: n });
    }
  }
  return out.sort((a, b) => a.node.to - a.node.from - (b.node.to - b.node.from));
}

const FALLBACK: Record<StructuralKey, (view: EditorView) => boolean> = {
  Enter: insertNewlineAndIndent,
  Backspace: deleteCharBackward,
  Tab: indentMore,
  "Mod-]": indentMore,
  "Shift-Tab": indentLess,
  "Mod-[": indentLess,
};

/** Runs one structural key; whether it was consumed. */
export function runStructuralKey(view: EditorView, key: StructuralKey): boolean {
  // An input-method composition keeps its keys.
  if (view.composing) return false;
  if (view.state.readOnly) return key === "Enter";
  catchUpTree(view, view.state.selection.main.head);
  for (const { kind } of blockKinds(view.state, key)) {
    const handler = handlers[kind][key];
    if (!handler) continue;
    const answer = handler(view);
    if (answer === "default") break;
    if (answer) return true;
  }
  return FALLBACK[key](view);
}

const KEYS: StructuralKey[] = ["Enter", "Backspace", "Tab", "Shift-Tab", "Mod-]", "Mod-["];

export function structuralKeys(): Extension {
  return Prec.high(keymap.of(KEYS.map((key) => ({ key, run: (view: EditorView) => runStructuralKey(view, key) }))));
}
