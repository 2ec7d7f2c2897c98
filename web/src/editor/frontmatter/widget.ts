// The properties view: in live and reading modes, front matter whose lines parse as properties is
// replaced by a small table of keys and values (block kind "frontmatter", mode "B"), edited in
// place through property fields, with buttons to add and delete properties and to fall back to
// the YAML source.

import { StateField, type EditorState, type Extension } from "@codemirror/state";
import { Decoration, EditorView, WidgetType, type DecorationSet } from "@codemirror/view";
import { translate } from "../../lib/i18n";
import { livePreviewConfig } from "../live/config";
import { blockSources, type Block } from "../live/blocks";
import { parseProperties, type Properties } from "./model";
import { PropField, activeField } from "./field";
import {
  propEditorField,
  propEditorOf,
  propertiesOfState,
  sourceEditing,
  sourceEditingField,
  type PropEditor,
} from "./state";
import { addProperty, closeField, closeFieldEffects, deleteProperty, editSource, enterAtPosition, enterEdge, openField } from "./ops";

/** What a drawn widget keeps: the widget and the field drawn in it. */
const drawn = new WeakMap<HTMLElement, { widget: PropertiesWidget; field: PropField | null }>();

function sameEditing(a: PropEditor | null, b: PropEditor | null): boolean {
  if (!a || !b) return a === b;
  return a.index === b.index && a.part === b.part && a.epoch === b.epoch;
}

export class PropertiesWidget extends WidgetType {
  constructor(
    /** The front matter's source. */
    readonly source: string,
    readonly props: Properties,
    readonly editing: PropEditor | null,
    readonly writable: boolean,
    /** The selection covers the whole block. */
    readonly covered: boolean = false,
  ) {
    super();
  }
  eq(o: PropertiesWidget) {
    return o.source === this.source && o.writable === this.writable && o.covered === this.covered && sameEditing(o.editing, this.editing);
  }
  /** While a field stays on the same property, only its own text changed: the rows stay. */
  updateDOM(dom: HTMLElement): boolean {
    const d = drawn.get(dom);
    if (!d || !this.editing || !sameEditing(d.widget.editing, this.editing) || d.widget.writable !== this.writable || d.widget.covered !== this.covered) return false;
    drawn.set(dom, { widget: this, field: d.field });
    return true;
  }
  destroy(dom: HTMLElement) {
    drawn.get(dom)?.field?.destroy();
    drawn.delete(dom);
  }
  toDOM(view: EditorView) {
    const wrap = document.createElement("div");
    wrap.className = "tw-props tw-select-host";
    wrap.setAttribute("data-tw-block", "frontmatter");
    wrap.setAttribute("data-tw-block-mode", "B");
    if (this.covered) wrap.setAttribute("data-tw-covered", "");
    const ed = this.writable ? this.editing : null;
    let field: PropField | null = null;
    this.props.props.forEach((p, index) => {
      const row = document.createElement("div");
      row.className = "tw-prop-row";
      row.dataset.index = String(index);
      const key = document.createElement("div");
      key.className = "tw-prop-key";
      key.dataset.part = "key";
      const value = document.createElement("div");
      value.className = "tw-prop-value";
      value.dataset.part = "value";
      if (!p.editable) value.classList.add("tw-prop-readonly");
      for (const [cell, part, text] of [[key, "key", p.key], [value, "value", p.value]] as const) {
        if (ed && ed.index === index && ed.part === part) {
          cell.classList.add("tw-prop-editing");
          // Drawn again over a field on the same property (an outside change): keep its caret.
          const prev = activeField(view);
          const carry = prev && prev.same(ed) ? prev : null;
          field = new PropField(view, ed, cell, carry ? carry.caretOffset : ed.caret, true, carry?.quote);
        } else cell.textContent = text;
      }
      row.append(key, value);
      if (this.writable) {
        const del = document.createElement("button");
        del.type = "button";
        del.className = "tw-prop-delete";
        del.textContent = "×";
        del.title = translate("props.delete");
        del.setAttribute("aria-label", translate("props.delete"));
        row.append(del);
      }
      wrap.append(row);
    });
    if (this.writable) {
      const foot = document.createElement("div");
      foot.className = "tw-props-footer";
      const add = document.createElement("button");
      add.type = "button";
      add.className = "tw-props-add";
      add.textContent = translate("props.add");
      const src = document.createElement("button");
      src.type = "button";
      src.className = "tw-props-source";
      src.textContent = translate("props.editSource");
      foot.append(add, src);
      wrap.append(foot);
    }
    drawn.set(wrap, { widget: this, field });
    wrap.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || view.state.readOnly) return;
      const target = e.target as HTMLElement;
      if (target.closest(".tw-prop-field")) return;
      const row = target.closest(".tw-prop-row") as HTMLElement | null;
      const index = row ? Number(row.dataset.index) : -1;
      if (target.closest(".tw-props-add")) {
        e.preventDefault();
        addProperty(view);
      } else if (target.closest(".tw-props-source")) {
        e.preventDefault();
        editSource(view);
      } else if (target.closest(".tw-prop-delete") && index >= 0) {
        e.preventDefault();
        deleteProperty(view, index);
      } else if (target.closest(".tw-prop-key") && index >= 0) {
        e.preventDefault();
        openField(view, index, "key", null);
      } else if (target.closest(".tw-prop-value:not(.tw-prop-readonly)") && index >= 0) {
        e.preventDefault();
        openField(view, index, "value", null);
      }
    });
    return wrap;
  }
  ignoreEvent() {
    return true;
  }
}

interface FrontMatterBlock {
  block: Block | null;
  decorations: DecorationSet;
}

function coveredBy(state: EditorState, to: number): boolean {
  return state.selection.ranges.some((r) => !r.empty && r.from === 0 && r.to >= to);
}

function buildBlock(state: EditorState): FrontMatterBlock {
  const none = { block: null, decorations: Decoration.none };
  if (!state.facet(livePreviewConfig) || sourceEditing(state)) return none;
  const props = propertiesOfState(state);
  if (!props) return none;
  const fm = props.frontMatter;
  const source = state.doc.sliceString(0, fm.to);
  const widget = new PropertiesWidget(source, parseProperties(source, fm)!, propEditorOf(state), !state.readOnly, coveredBy(state, fm.to));
  return {
    block: { id: "frontmatter", mode: "B", from: 0, to: fm.to, start: 0 },
    decorations: Decoration.set([Decoration.replace({ widget, block: true }).range(0, fm.to)]),
  };
}

export const frontMatterBlock = StateField.define<FrontMatterBlock>({
  create: buildBlock,
  update(value, tr) {
    if (
      tr.docChanged ||
      tr.startState.facet(livePreviewConfig) !== tr.state.facet(livePreviewConfig) ||
      tr.startState.readOnly !== tr.state.readOnly ||
      tr.startState.field(propEditorField, false) !== tr.state.field(propEditorField, false) ||
      tr.startState.field(sourceEditingField, false) !== tr.state.field(sourceEditingField, false)
    ) {
      return buildBlock(tr.state);
    }
    if (value.block && tr.selection && coveredBy(tr.state, value.block.to) !== coveredBy(tr.startState, value.block.to)) return buildBlock(tr.state);
    return value;
  },
  provide: (f) => [EditorView.decorations.from(f, (v) => v.decorations), EditorView.atomicRanges.of((view) => view.state.field(f).decorations)],
});

const propsTheme = EditorView.baseTheme({
  ".tw-props": {
    display: "grid",
    gridTemplateColumns: "minmax(6em, max-content) 1fr auto",
    columnGap: "1em",
    rowGap: "0.15em",
    padding: "0.4em 0.6em",
    margin: "0.25em 0 0.75em",
    border: "1px solid color-mix(in srgb, currentColor 14%, transparent)",
    borderRadius: "6px",
    fontSize: "0.9em",
  },
  ".tw-prop-row": { display: "contents" },
  ".tw-prop-key": { color: "var(--tw-quote, #6b7280)", cursor: "text", minHeight: "1.5em" },
  ".tw-prop-value": { cursor: "text", minHeight: "1.5em", overflowWrap: "anywhere" },
  ".tw-prop-readonly": {
    cursor: "default",
    whiteSpace: "pre-wrap",
    fontFamily: "var(--tw-mono, ui-monospace, 'SF Mono', Menlo, monospace)",
    fontSize: "0.9em",
  },
  ".tw-prop-editing": { background: "color-mix(in srgb, currentColor 6%, transparent)", borderRadius: "3px" },
  ".tw-prop-delete": {
    visibility: "hidden",
    border: "none",
    background: "transparent",
    color: "var(--tw-quote, #6b7280)",
    cursor: "pointer",
    padding: "0 0.3em",
  },
  ".tw-prop-row:hover .tw-prop-delete": { visibility: "visible" },
  ".tw-props-footer": { gridColumn: "1 / -1", display: "flex", gap: "0.75em", marginTop: "0.2em" },
  ".tw-props-footer button": {
    border: "none",
    background: "transparent",
    color: "var(--tw-quote, #6b7280)",
    cursor: "pointer",
    padding: "0",
    font: "inherit",
    fontSize: "0.9em",
  },
  ".tw-props-footer button:hover": { color: "var(--tw-link, #0369a1)" },
});

/** Property editing: its state, the view, the block's entry and leaving, and closing on a press outside. */
export function propertiesView(): Extension {
  return [
    sourceEditingField,
    propEditorField,
    frontMatterBlock,
    propsTheme,
    blockSources.of({
      kind: "frontmatter",
      blocks: (state) => {
        const b = state.field(frontMatterBlock, false)?.block;
        return b ? [b] : [];
      },
      enterAt: (view, _block, pos) => enterAtPosition(view, pos),
      enterEdge: (view, _block, fromAbove) => enterEdge(view, fromAbove),
      leave: closeFieldEffects,
    }),
    EditorView.domEventHandlers({
      mousedown(e, view) {
        if (!propEditorOf(view.state)) return false;
        if ((e.target as HTMLElement | null)?.closest?.(".tw-props")) return false;
        closeField(view, undefined);
        return false;
      },
    }),
  ];
}
