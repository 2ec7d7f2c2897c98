// A property field: a one-line editor inside a key or value cell of the properties view. Every
// change (after a composition ends) is written into the front matter at once; keys move between
// the fields and leave the widget; undo and redo act on the main editor's history.

import { EditorSelection, EditorState, Transaction } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { caretSelection, createSmallEditor, type SmallKey } from "../smallEditor";
import { keyChange, valueChange, type Property, type Quote } from "./model";
import { fieldWrite, propEditorOf, propertiesOfState, type FieldCaret, type PropEditor } from "./state";
import { afterFrontMatter, closeField, openField } from "./ops";

const activeFields = new WeakMap<EditorView, PropField>();

export function activeField(main: EditorView): PropField | null {
  return activeFields.get(main) ?? null;
}

/** Line breaks typed or pasted into a field become blanks. */
const oneLine = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged) return tr;
  let multi = false;
  tr.changes.iterChanges((_a, _b, _c, _d, ins) => {
    if (ins.lines > 1) multi = true;
  });
  if (!multi) return tr;
  const specs: { from: number; to: number; insert: string }[] = [];
  tr.changes.iterChanges((fromA, toA, _fb, _tb, ins) => specs.push({ from: fromA, to: toA, insert: ins.toString().replace(/\r\n?|\n/g, " ") }));
  return { changes: specs, selection: tr.selection, userEvent: tr.annotation(Transaction.userEvent), scrollIntoView: tr.scrollIntoView };
});

function textOf(p: Property, part: "key" | "value"): string {
  return part === "key" ? p.key : p.value;
}

export class PropField {
  readonly inner: EditorView;
  /** The value's quote style when the field opened, kept for every write. */
  readonly quote: Quote;
  private destroyed = false;

  constructor(
    readonly main: EditorView,
    readonly state: PropEditor,
    parent: HTMLElement,
    caret: FieldCaret,
    focus: boolean,
    carriedQuote?: Quote,
  ) {
    const p = propertiesOfState(main.state)?.props[state.index];
    const text = p ? textOf(p, state.part) : "";
    this.quote = carriedQuote ?? p?.quote ?? "none";
    this.inner = createSmallEditor({
      parent,
      doc: text,
      caret,
      className: "tw-prop-field",
      main,
      flush: () => this.flush(),
      keys: this.keys(),
      extensions: [EditorView.contentAttributes.of({ "aria-label": state.part === "key" ? "key" : "value" }), oneLine],
    });
    activeFields.set(main, this);
    if (focus) {
      // Once the widget is in the page, before the next key arrives: keys typed right after Tab or
      // Enter go to the new field, not to the editor behind it.
      const focusNow = () => {
        if (this.destroyed) return;
        if (this.inner.dom.isConnected) this.inner.focus();
        else setTimeout(focusNow, 0);
      };
      queueMicrotask(focusNow);
    }
  }

  same(s: PropEditor): boolean {
    return s.index === this.state.index && s.part === this.state.part;
  }

  get text(): string {
    return this.inner.state.doc.toString();
  }

  get caretOffset(): number {
    return this.inner.state.selection.main.head;
  }

  placeCaret(caret: FieldCaret): void {
    this.inner.dispatch({ selection: caretSelection(caret, this.inner.state.doc.length) });
  }

  focus(): void {
    this.inner.focus();
  }

  /** Writes the field's text into its property (nothing for an unchanged, vanished or unwritable one). */
  flush(): void {
    if (this.destroyed || this.inner.composing) return;
    const main = this.main;
    const cur = propEditorOf(main.state);
    if (!cur || !this.same(cur) || main.state.readOnly) return;
    const p = propertiesOfState(main.state)?.props[this.state.index];
    if (!p) return;
    const doc = main.state.doc.sliceString(0, p.to + 1);
    const change = this.state.part === "key" ? keyChange(doc, p, this.text) : valueChange(doc, p, this.text, this.quote);
    if (!change) return;
    main.dispatch({ changes: change, annotations: fieldWrite.of(true), userEvent: "input.type" });
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (activeFields.get(this.main) === this) activeFields.delete(this.main);
    const hadFocus = this.inner.hasFocus;
    this.inner.destroy();
    if (hadFocus && !propEditorOf(this.main.state)) this.main.focus();
  }

  /** The fields in order: each property's key, then its value when editable. */
  private order(): { index: number; part: "key" | "value" }[] {
    const props = propertiesOfState(this.main.state)?.props ?? [];
    return props.flatMap((p, index) => (p.editable ? [{ index, part: "key" as const }, { index, part: "value" as const }] : [{ index, part: "key" as const }]));
  }

  private leaveBelow(): boolean {
    const props = propertiesOfState(this.main.state);
    closeField(this.main, props ? EditorSelection.cursor(afterFrontMatter(this.main.state, props)) : undefined);
    this.main.focus();
    return true;
  }

  private keys(): SmallKey[] {
    const step = (delta: 1 | -1) => () => {
      this.flush();
      const order = this.order();
      const at = order.findIndex((f) => f.index === this.state.index && f.part === this.state.part);
      const next = order[at + delta];
      if (next) openField(this.main, next.index, next.part, null);
      return true;
    };
    const vertical = (delta: 1 | -1) => () => {
      this.flush();
      const props = propertiesOfState(this.main.state)?.props ?? [];
      const target = this.state.index + delta;
      if (target < 0) return true;
      if (target >= props.length) return this.leaveBelow();
      openField(this.main, target, this.state.part, null);
      return true;
    };
    return [
      {
        key: "Escape",
        run: () => {
          this.flush();
          return this.leaveBelow();
        },
      },
      { key: "Tab", run: step(1), preventDefault: true },
      { key: "Shift-Tab", run: step(-1), preventDefault: true },
      {
        key: "Enter",
        run: () => {
          this.flush();
          const props = propertiesOfState(this.main.state)?.props ?? [];
          const next = this.state.index + 1;
          if (next >= props.length) {
            closeField(this.main);
            this.main.focus();
          } else openField(this.main, next, "value", null);
          return true;
        },
        preventDefault: true,
      },
      { key: "ArrowUp", run: vertical(-1) },
      { key: "ArrowDown", run: vertical(1) },
    ];
  }
}
