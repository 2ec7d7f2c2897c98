// The inline decorations of the live preview, built for the visible ranges from the syntax tree:
// markup hidden unless its element is touched by the selection (never, in reading mode), links
// showing their text, images, rules, bullets, checkboxes, callouts, code blocks and agent tokens.
// During an input-method composition the previous decorations are only mapped.

import { StateField, type EditorState, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode, SyntaxNodeRef } from "@lezer/common";
import { translate } from "../../lib/i18n";
import { livePreviewConfig, type LivePreviewConfig } from "./config";
import { parseImageLabel, shortenUrl } from "./labels";
import {
  BulletWidget,
  CalloutTitleWidget,
  CheckboxWidget,
  CopyCodeWidget,
  FallbackLabelWidget,
  ImageWidget,
  RuleWidget,
  UrlChipWidget,
  expandLink,
  setCodeBlockLookup,
  zoomChanged,
} from "./widgets";
import { onContentZoom } from "../../lib/theme";
import { insetOf } from "./inset";

const hidden = Decoration.replace({});
const CHIP_MIN = 30;
const CALLOUT = /^(\s{0,3}>[ \t]?)(\[!(note|tip|important|warning|caution)\][-+]?)\s*$/i;
const AGENT = /(?<![\w@])@agent(?:\([^)\n]*\))?(?=[ \t]|$)/g;

/** The link whose full URL is shown (its range), until the selection leaves it. */
export const expandedLink = StateField.define<{ from: number; to: number } | null>({
  create: () => null,
  update(value, tr) {
    let v = value;
    for (const e of tr.effects) {
      if (e.is(expandLink) && e.value !== null) {
        let n: SyntaxNode | null = syntaxTree(tr.state).resolveInner(e.value, 1);
        while (n && n.name !== "Link" && n.name !== "Image") n = n.parent;
        v = n ? { from: n.from, to: n.to } : null;
      } else if (e.is(expandLink)) v = null;
    }
    if (v && tr.docChanged) v = { from: tr.changes.mapPos(v.from, -1), to: tr.changes.mapPos(v.to, 1) };
    if (v && !tr.state.selection.ranges.some((r) => r.from <= v!.to && r.to >= v!.from)) v = null;
    return v;
  },
});

interface Built {
  decorations: DecorationSet;
  atomic: DecorationSet;
}

function touchedBy(state: EditorState, cfg: LivePreviewConfig) {
  const ranges = state.selection.ranges;
  return (from: number, to: number) => cfg.revealOnSelection && ranges.some((r) => r.from <= to && r.to >= from);
}

function failedMark(e: unknown): Decoration {
  const reason = (e instanceof Error ? e.message : String(e)).split("\n")[0].trim();
  return Decoration.mark({
    class: "tw-render-failed",
    attributes: { "data-tw-render-failed": reason, title: translate("widget.renderFailed", { reason }) },
  });
}

function child(node: SyntaxNode, name: string): SyntaxNode | null {
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === name) return c;
  return null;
}

/** The pieces of a link or image: the label's end ("]"), the "(" and the URL. */
function linkParts(state: EditorState, node: SyntaxNode) {
  const marks: SyntaxNode[] = [];
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.name === "LinkMark") marks.push(c);
  const url = child(node, "URL");
  const open = marks.find((m) => state.doc.sliceString(m.from, m.to) === "(") ?? null;
  const close = marks.find((m) => state.doc.sliceString(m.from, m.to) === "]") ?? null;
  return { marks, url, open, close, urlText: url ? state.doc.sliceString(url.from, url.to).trim() : "" };
}

export function buildInline(view: EditorView): Built {
  const state = view.state;
  const cfg = state.facet(livePreviewConfig);
  const out: Range<Decoration>[] = [];
  const atomic: Range<Decoration>[] = [];
  if (!cfg) return { decorations: Decoration.none, atomic: Decoration.none };
  const touched = touchedBy(state, cfg);
  const expanded = state.field(expandedLink, false) ?? null;
  const doc = state.doc;
  const tree = syntaxTree(state);
  const lineDecos = new Map<number, Set<string>>();
  const lineStyles = new Map<number, string>();
  const lineClass = (pos: number, cls: string) => {
    const from = doc.lineAt(pos).from;
    let s = lineDecos.get(from);
    if (!s) lineDecos.set(from, (s = new Set()));
    s.add(cls);
  };
  const hide = (from: number, to: number) => {
    if (to <= from) return;
    out.push(hidden.range(from, to));
    atomic.push(hidden.range(from, to));
  };
  const replace = (from: number, to: number, deco: Decoration) => {
    out.push(deco.range(from, to));
    atomic.push(deco.range(from, to));
  };
  const spaceAfter = (pos: number) => (doc.sliceString(pos, pos + 1) === " " ? pos + 1 : pos);

  for (const { from, to } of view.visibleRanges) {
    // Line classes of blocks that start above the visible range.
    const seen = new Set<number>();
    const eachLine = (a: number, b: number, fn: (lineFrom: number, first: boolean, last: boolean) => void) => {
      const first = doc.lineAt(a).number;
      const last = doc.lineAt(b).number;
      const lo = Math.max(first, doc.lineAt(from).number);
      const hi = Math.min(last, doc.lineAt(to).number);
      for (let n = lo; n <= hi; n++) fn(doc.line(n).from, n === first, n === last);
    };
    tree.iterate({
      from,
      to,
      enter: (ref: SyntaxNodeRef) => {
        const node = ref.node;
        try {
          return rule(node);
        } catch (e) {
          out.push(failedMark(e).range(node.from, Math.max(node.to, node.from)));
          return false;
        }
      },
    });

    function rule(node: SyntaxNode): boolean | void {
      const name = node.name;
      switch (name) {
        case "EmphasisMark":
        case "CodeMark":
        case "StrikethroughMark": {
          const parent = node.parent;
          if (parent && !touched(parent.from, parent.to)) hide(node.from, node.to);
          return;
        }
        case "HeaderMark":
        case "QuoteMark": {
          const parent = node.parent;
          if (!parent) return;
          if (name === "QuoteMark" && seen.has(node.from)) return;
          seen.add(node.from);
          if (!touched(parent.from, parent.to)) hide(node.from, spaceAfter(node.to));
          return;
        }
        case "InlineCode":
          out.push(Decoration.mark({ class: "tw-inline-code" }).range(node.from, node.to));
          return;
        case "Link":
          linkRule(node);
          return;
        case "Image":
          return imageRule(node);
        case "Blockquote":
          quoteRule(node);
          return;
        case "FencedCode": {
          eachLine(node.from, node.to, (lf, first, last) => {
            lineClass(lf, "tw-codeblock-line");
            if (first) lineClass(lf, "tw-codeblock-first");
            if (last) lineClass(lf, "tw-codeblock-last");
          });
          if (node.from >= from) out.push(Decoration.widget({ widget: new CopyCodeWidget(node.from), side: -1 }).range(node.from));
          return;
        }
        case "HorizontalRule":
          if (!touched(node.from, node.to)) replace(node.from, node.to, Decoration.replace({ widget: new RuleWidget() }));
          return;
        case "ListMark": {
          const list = node.parent?.parent;
          const line = doc.lineAt(node.from);
          if (list?.name === "BulletList" && !touched(line.from, line.to)) {
            replace(node.from, node.to, Decoration.replace({ widget: new BulletWidget() }));
          } else {
            // A shown marker keeps the blanks after it (the inset layout hides them otherwise),
            // so that the marker with them fills the marker's place.
            let end = node.to;
            if (touched(line.from, line.to)) while (end < line.to && doc.sliceString(end, end + 1) === " ") end++;
            out.push(Decoration.mark({ class: "tw-list-mark" }).range(node.from, end));
          }
          return;
        }
        case "TaskMarker": {
          const line = doc.lineAt(node.from);
          if (touched(line.from, line.to)) return;
          const mark = doc.sliceString(node.from, node.to);
          const done = /x/i.test(mark);
          replace(node.from, spaceAfter(node.to), Decoration.replace({ widget: new CheckboxWidget(done) }));
          const task = node.parent;
          if (done && task && task.to > spaceAfter(node.to)) out.push(Decoration.mark({ class: "tw-task-done" }).range(spaceAfter(node.to), task.to));
          return;
        }
        case "HTMLBlock":
        case "CommentBlock":
        case "Table":
          // Raw HTML stays source; tables are block widgets.
          return false;
      }
    }

    function linkRule(node: SyntaxNode) {
      const p = linkParts(state, node);
      const href = p.urlText;
      const linkMark = Decoration.mark({ class: "tw-link", attributes: href ? { "data-tw-href": href } : {} });
      if (touched(node.from, node.to)) {
        const isExpanded = expanded !== null && expanded.from === node.from;
        if (p.open && href.length > CHIP_MIN && !isExpanded) {
          if (p.open.from > node.from) out.push(linkMark.range(node.from, p.open.from));
          replace(p.open.from, node.to, Decoration.replace({ widget: new UrlChipWidget(href, shortenUrl(href)) }));
        } else {
          out.push(linkMark.range(node.from, node.to));
        }
        return;
      }
      if (p.close && p.open && p.close.from === node.from + 1 && p.open.from === p.close.to) {
        replace(node.from, node.to, Decoration.replace({ widget: new FallbackLabelWidget(href, shortenUrl(href)) }));
        return;
      }
      const first = p.marks[0];
      if (!first || !p.close) return;
      hide(first.from, first.to);
      if (p.close.from > first.to) out.push(linkMark.range(first.to, p.close.from));
      hide(p.close.from, node.to);
    }

    function imageRule(node: SyntaxNode): boolean {
      const p = linkParts(state, node);
      if (touched(node.from, node.to)) {
        const isExpanded = expanded !== null && expanded.from === node.from;
        if (p.open && p.urlText.length > CHIP_MIN && !isExpanded) {
          replace(p.open.from, node.to, Decoration.replace({ widget: new UrlChipWidget(p.urlText, shortenUrl(p.urlText)) }));
        }
        return false;
      }
      if (!p.close || !p.url) return false;
      const url = cfg!.resolveImage(p.urlText);
      if (!url) return false;
      const label = parseImageLabel(doc.sliceString(node.from + 2, p.close.from));
      const covered = state.selection.ranges.some((r) => !r.empty && r.from <= node.from && r.to >= node.to);
      const widget = new ImageWidget(url, label.alt, p.urlText, label.width, label.height, !state.readOnly, undefined, covered);
      replace(node.from, node.to, Decoration.replace({ widget }));
      return false;
    }

    function quoteRule(node: SyntaxNode) {
      const firstLine = doc.lineAt(node.from);
      const m = CALLOUT.exec(firstLine.text);
      if (!m) {
        eachLine(node.from, node.to, (lf) => lineClass(lf, "tw-blockquote-line"));
        return;
      }
      const type = m[3].toLowerCase();
      eachLine(node.from, node.to, (lf, first, last) => {
        lineClass(lf, `tw-callout-line tw-callout-${type}`);
        if (first) lineClass(lf, "tw-callout-first");
        if (last) lineClass(lf, "tw-callout-last");
      });
      if (firstLine.from >= from && !touched(firstLine.from, firstLine.to)) {
        const start = firstLine.from + m[1].length;
        replace(start, start + m[2].length, Decoration.replace({ widget: new CalloutTitleWidget(type) }));
      }
    }

    // Agent tokens and the inset layout on every visible line.
    for (let pos = from; pos <= to; ) {
      const line = doc.lineAt(pos);
      const inset = insetOf(state, line);
      if (inset) {
        const shown = touched(line.from, line.to);
        for (const [a, b] of inset.hidden) {
          // A shown marker keeps its blanks (see the list marker rule).
          if (shown && inset.markerLine && a > line.from && /\S/.test(doc.sliceString(a - 1, a))) continue;
          hide(a, b);
        }
        lineClass(line.from, "tw-inset");
        if (inset.inList) lineClass(line.from, "tw-list-line");
        if (inset.markerLine) lineClass(line.from, "tw-list-marker-line");
        lineStyles.set(line.from, inset.style);
      }
      AGENT.lastIndex = 0;
      for (let m = AGENT.exec(line.text); m; m = AGENT.exec(line.text)) {
        out.push(Decoration.mark({ class: "tw-agent" }).range(line.from + m.index, line.from + m.index + m[0].length));
      }
      pos = line.to + 1;
    }
  }
  for (const [lf, classes] of lineDecos) {
    const style = lineStyles.get(lf);
    out.push(Decoration.line({ class: [...classes].join(" "), attributes: style ? { style } : undefined }).range(lf));
  }
  return { decorations: Decoration.set(out, true), atomic: Decoration.set(atomic, true) };
}

export const inlinePreview = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    atomic: DecorationSet;
    /** Decorations were only mapped during a composition: the next update outside one rebuilds. */
    stale = false;
    gone = false;
    constructor(view: EditorView) {
      ({ decorations: this.decorations, atomic: this.atomic } = buildInline(view));
    }
    update(u: ViewUpdate) {
      if (u.view.composing) {
        this.decorations = this.decorations.map(u.changes);
        this.atomic = this.atomic.map(u.changes);
        this.stale = true;
        return;
      }
      if (this.stale) {
        this.stale = false;
        ({ decorations: this.decorations, atomic: this.atomic } = buildInline(u.view));
        return;
      }
      const cfgChanged = u.startState.facet(livePreviewConfig) !== u.state.facet(livePreviewConfig);
      const treeChanged = syntaxTree(u.startState) !== syntaxTree(u.state);
      const expandedChanged = u.startState.field(expandedLink, false) !== u.state.field(expandedLink, false);
      const zoomed = u.transactions.some((tr) => tr.effects.some((e) => e.is(zoomChanged)));
      if (u.docChanged || u.selectionSet || u.viewportChanged || cfgChanged || treeChanged || expandedChanged || zoomed) {
        ({ decorations: this.decorations, atomic: this.atomic } = buildInline(u.view));
      }
    }
    destroy() {
      this.gone = true;
    }
  },
  {
    decorations: (v) => v.decorations,
    eventObservers: {
      // The end of a composition need not bring an update that would rebuild (it may change
      // nothing): ask for one once it is over, after the editor has read the composed text.
      compositionend(_e, view) {
        setTimeout(() => {
          if (this.stale && !this.gone && !view.composing) view.dispatch({});
        }, 0);
      },
    },
  },
);

/** A change of the interface zoom rebuilds the widgets sized by it and re-measures the editor. */
export const zoomRemeasure = ViewPlugin.fromClass(
  class {
    drop: () => void;
    constructor(view: EditorView) {
      this.drop = onContentZoom((factor) => {
        view.dispatch({ effects: zoomChanged.of(factor) });
        view.requestMeasure();
      });
    }
    destroy() {
      this.drop();
    }
  },
);

export const inlineAtomic = EditorView.atomicRanges.of((view) => view.plugin(inlinePreview)?.atomic ?? Decoration.none);

setCodeBlockLookup((view, pos) => {
  let n: SyntaxNode | null = syntaxTree(view.state).resolveInner(pos, 1);
  while (n && n.name !== "FencedCode") n = n.parent;
  return n ? view.state.sliceDoc(n.from, n.to) : null;
});
