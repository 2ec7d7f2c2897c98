// Signposts lead the user to the sections an agent changed. Agent changes collect their changed
// ranges; a second after the last one they settle into the starts of the sections holding them.
// While there are any, a banner above the text counts them and "signpost.jump" visits them in
// document order. Thirty seconds without further agent edits clear them.

import { StateEffect, StateField, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin, showPanel, type Panel, type ViewUpdate } from "@codemirror/view";
import { agentEdit } from "../editor/agentEdits";
import { activeEditor } from "../editor/handle";
import { runCommand } from "../lib/commands";
import type { FeatureCommand } from "../commands/catalogue";
import { translate } from "../lib/i18n";
import { sectionAt, sectionIndexOf } from "../lib/sections";
import { realScheduler, type Scheduler } from "../lib/timers";
import { flashLine } from "./visuals";

export const SETTLE_MS = 1_000;
export const TARGETS_MS = 30_000;

interface Signposts {
  /** Changed ranges not yet settled, in the current document. */
  pending: readonly { from: number; to: number }[];
  /** Section starts to visit, ascending. */
  targets: readonly number[];
}

const settle = StateEffect.define<null>();
const clearTargets = StateEffect.define<null>();
const takeFirst = StateEffect.define<null>();

export const signposts = StateField.define<Signposts>({
  create: () => ({ pending: [], targets: [] }),
  update(value, tr) {
    let { pending, targets } = value;
    if (tr.docChanged) {
      pending = pending.map((r) => {
        const from = tr.changes.mapPos(r.from, 1);
        return { from, to: Math.max(from, tr.changes.mapPos(r.to, -1)) };
      });
      targets = targets.map((p) => tr.changes.mapPos(p, -1));
      if (tr.annotation(agentEdit)) {
        const added: { from: number; to: number }[] = [];
        tr.changes.iterChangedRanges((_fa, _ta, from, to) => added.push({ from, to }));
        pending = [...pending, ...added];
      }
    }
    for (const e of tr.effects) {
      if (e.is(settle) && pending.length > 0) {
        const doc = tr.state.doc;
        const index = sectionIndexOf(doc, () => doc.toString());
        const starts = pending.map((r) => sectionAt(index, r.from)?.from ?? r.from);
        targets = [...new Set([...targets, ...starts])].sort((a, b) => a - b);
        pending = [];
      }
      if (e.is(clearTargets)) targets = [];
      if (e.is(takeFirst)) targets = targets.slice(1);
    }
    return pending === value.pending && targets === value.targets ? value : { pending, targets };
  },
  provide: (f) => showPanel.compute([f], (state) => (state.field(f).targets.length > 0 ? banner : null)),
});

export function signpostTargets(view: EditorView): readonly number[] {
  return view.state.field(signposts, false)?.targets ?? [];
}

/** Moves to the first target's line, scrolls it to the top, flashes it and drops the target. */
export function jumpToSignpost(view: EditorView): boolean {
  const targets = signpostTargets(view);
  if (targets.length === 0) return false;
  const line = view.state.doc.lineAt(Math.min(targets[0], view.state.doc.length));
  view.dispatch({
    selection: { anchor: line.from },
    effects: [EditorView.scrollIntoView(line.from, { y: "start" }), takeFirst.of(null)],
  });
  view.focus();
  flashLine(view, line.from);
  return true;
}

export function clearSignposts(view: EditorView): void {
  if (view.state.field(signposts, false) === undefined) return;
  view.dispatch({ effects: clearTargets.of(null) });
}

function banner(view: EditorView): Panel {
  const dom = document.createElement("div");
  dom.className = "tw-banner tw-signpost-banner flex items-center gap-3 border-b px-3 py-1.5 text-sm bg-neutral-50 dark:bg-neutral-900";
  const text = document.createElement("span");
  text.className = "min-w-0 flex-1 truncate";
  const jump = document.createElement("button");
  jump.type = "button";
  jump.className = "tw-signpost-jump rounded bg-blue-600 px-2 py-0.5 text-sm font-medium text-white hover:bg-blue-700";
  jump.textContent = translate("signpost.jump");
  jump.addEventListener("click", () => runCommand("signpost.jump", {}, { source: "ui" }));
  const close = document.createElement("button");
  close.type = "button";
  close.className = "tw-notice-close ml-1 rounded px-1 text-neutral-500 hover:bg-neutral-200 dark:hover:bg-neutral-700";
  close.textContent = "×";
  close.setAttribute("aria-label", translate("notice.dismiss"));
  close.addEventListener("click", () => clearSignposts(view));
  dom.append(text, jump, close);
  const refresh = () => {
    text.textContent = translate("signpost.done", { count: String(signpostTargets(view).length) });
  };
  refresh();
  return { dom, top: true, update: refresh };
}

let scheduler: Scheduler = realScheduler;

/** Replaces the timers behind the settling and the clearing (tests drive them by hand). */
export function setSignpostScheduler(next: Scheduler | null): void {
  scheduler = next ?? realScheduler;
}

const timers = ViewPlugin.fromClass(
  class {
    private settleTimer: unknown = null;
    private clearTimer: unknown = null;

    constructor(private readonly view: EditorView) {}

    update(u: ViewUpdate) {
      if (!u.transactions.some((tr) => tr.docChanged && tr.annotation(agentEdit))) return;
      if (this.settleTimer !== null) scheduler.clearTimeout(this.settleTimer);
      this.settleTimer = scheduler.setTimeout(() => {
        this.settleTimer = null;
        if (!this.view.dom.isConnected) return;
        this.view.dispatch({ effects: settle.of(null) });
        if (this.clearTimer !== null) scheduler.clearTimeout(this.clearTimer);
        this.clearTimer = scheduler.setTimeout(() => {
          this.clearTimer = null;
          if (this.view.dom.isConnected) clearSignposts(this.view);
        }, TARGETS_MS);
      }, SETTLE_MS);
    }

    destroy() {
      if (this.settleTimer !== null) scheduler.clearTimeout(this.settleTimer);
      if (this.clearTimer !== null) scheduler.clearTimeout(this.clearTimer);
    }
  },
);

/** The editor part of signposts: the targets, their banner and their timers. */
export function signpostExtension(): Extension {
  return [signposts, timers];
}

export function signpostCommands(): FeatureCommand[] {
  return [
    {
      id: "signpost.jump",
      when: () => {
        const h = activeEditor();
        return h !== null && signpostTargets(h.view).length > 0;
      },
      run: () => {
        const h = activeEditor();
        if (h) jumpToSignpost(h.view);
      },
    },
  ];
}
