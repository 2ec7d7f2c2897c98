// The find and replace panel at the top of the editor: a find row (field, count, previous, next,
// case toggle, close) and a replace row (field, replace, replace all) that is hidden while the
// editor is read-only.

import {
  SearchQuery,
  closeSearchPanel,
  findNext,
  findPrevious,
  getSearchQuery,
  replaceAll,
  replaceNext,
  setSearchQuery,
} from "@codemirror/search";
import { ChangeSet, type Text } from "@codemirror/state";
import { runScopeHandlers, type EditorView, type Panel, type ViewUpdate } from "@codemirror/view";
import { translate } from "../../lib/i18n";
import { changedLength, countInTurns, matchIndex, Scanner, SLICE_CHARS, SlicedCount, updateMatches, type MatchList } from "./count";

/** Delay between the last change of text, selection or query and the count's refresh. */
export const COUNT_DELAY_MS = 120;

/** Counted matches of one query over one text. */
interface Counted {
  doc: Text;
  query: SearchQuery;
  matches: MatchList;
}

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string>,
  children: (Node | string)[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(c);
  return node;
}

function composing(e: Event): boolean {
  return (e as KeyboardEvent | InputEvent).isComposing === true || (e as KeyboardEvent).keyCode === 229;
}

export class FindPanel implements Panel {
  readonly dom: HTMLElement;
  readonly top = true;
  readonly findField: HTMLInputElement;
  readonly replaceField: HTMLInputElement;
  readonly countEl: HTMLElement;
  readonly caseButton: HTMLButtonElement;
  readonly replaceRow: HTMLElement;
  private query: SearchQuery;
  private counted: Counted | null = null;
  private pending: SlicedCount | null = null;
  private cancelCount: (() => void) | null = null;
  /** The edits since the text that was counted, or is being counted, for the current query. */
  private edits: { since: Text; changes: ChangeSet } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private destroyed = false;

  constructor(readonly view: EditorView) {
    this.query = getSearchQuery(view.state);
    this.findField = el("input", {
      type: "text",
      class: "tw-find-field",
      name: "find",
      "main-field": "true",
      placeholder: translate("find.placeholder"),
      "aria-label": translate("find.placeholder"),
      spellcheck: "false",
      autocomplete: "off",
    });
    this.replaceField = el("input", {
      type: "text",
      class: "tw-find-field",
      name: "replace",
      placeholder: translate("find.replacePlaceholder"),
      "aria-label": translate("find.replacePlaceholder"),
      spellcheck: "false",
      autocomplete: "off",
    });
    this.findField.value = this.query.search;
    this.replaceField.value = this.query.replace;
    this.countEl = el("span", { class: "tw-find-count", "aria-live": "polite" });

    const button = (name: string, key: string, content: string, onClick: () => void, keepFocus = false) => {
      const b = el("button", { type: "button", name, class: "tw-find-button", title: translate(key), "aria-label": translate(key) }, [
        content,
      ]);
      // The buttons never take the focus themselves: it goes back to the find field (or, for the
      // close button, stays where it was).
      b.addEventListener("mousedown", (e) => e.preventDefault());
      b.addEventListener("click", () => {
        onClick();
        if (!keepFocus && !this.destroyed) this.focusFind(false);
      });
      return b;
    };

    this.caseButton = button("case", "find.matchCase", "Aa", () => {
      this.caseButton.setAttribute("aria-pressed", String(!this.query.caseSensitive));
      this.commit(!this.query.caseSensitive);
    });
    this.caseButton.setAttribute("aria-pressed", String(this.query.caseSensitive));
    this.caseButton.classList.add("tw-find-toggle");

    const findRow = el("div", { class: "tw-find-row" }, [
      this.findField,
      this.countEl,
      button("prev", "find.previous", "↑", () => findPrevious(view)),
      button("next", "find.next", "↓", () => findNext(view)),
      this.caseButton,
      button("close", "find.close", "×", () => this.close(), true),
    ]);
    this.replaceRow = el("div", { class: "tw-find-row tw-find-replace-row" }, [
      this.replaceField,
      button("replace", "find.replace", translate("find.replace"), () => replaceNext(view)),
      button("replaceAll", "find.replaceAll", translate("find.replaceAll"), () => replaceAll(view)),
    ]);
    this.replaceRow.hidden = view.state.readOnly;
    this.dom = el("div", { class: "tw-find" }, [findRow, this.replaceRow]);

    for (const field of [this.findField, this.replaceField]) {
      field.addEventListener("input", (e) => {
        if (!composing(e)) this.commit();
      });
      field.addEventListener("compositionend", () => this.commit());
    }
    this.dom.addEventListener("keydown", (e) => this.keydown(e));
  }

  mount(): void {
    this.focusFind(true);
    this.refresh();
  }

  update(u: ViewUpdate): void {
    let queryChanged = false;
    for (const tr of u.transactions) {
      for (const e of tr.effects) {
        if (e.is(setSearchQuery)) {
          // The panel's own queries are already in its fields.
          if (!e.value.eq(this.query)) this.setFields(e.value);
          queryChanged = true;
        }
      }
    }
    if (u.startState.readOnly !== u.state.readOnly) this.replaceRow.hidden = u.state.readOnly;
    if (queryChanged) {
      this.stopCount();
      this.counted = null;
      this.edits = null;
    } else if (u.docChanged && this.edits) {
      // A count under way goes on over the text it started with; its matches, like those of the
      // last count, are brought up to date from the edits when the count is shown.
      this.edits.changes = this.edits.changes.compose(u.changes);
    }
    if (queryChanged || u.docChanged || u.selectionSet) this.scheduleRefresh();
  }

  destroy(): void {
    this.destroyed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.stopCount();
  }

  /** Sets the query from the fields (the case flag flipped when given). */
  private commit(caseSensitive = this.query.caseSensitive): void {
    const query = new SearchQuery({
      search: this.findField.value,
      replace: this.replaceField.value,
      caseSensitive,
      literal: true,
    });
    if (query.eq(this.query)) return;
    this.query = query;
    this.view.dispatch({ effects: setSearchQuery.of(query) });
  }

  private setFields(query: SearchQuery): void {
    this.query = query;
    if (this.findField.value !== query.search) this.findField.value = query.search;
    if (this.replaceField.value !== query.replace) this.replaceField.value = query.replace;
    this.caseButton.setAttribute("aria-pressed", String(query.caseSensitive));
  }

  private keydown(e: KeyboardEvent): void {
    if (composing(e)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      this.close();
    } else if (e.key === "Enter" && e.target === this.findField) {
      e.preventDefault();
      (e.shiftKey ? findPrevious : findNext)(this.view);
    } else if (e.key === "Enter" && e.target === this.replaceField) {
      e.preventDefault();
      replaceNext(this.view);
    } else if (runScopeHandlers(this.view, e, "search-panel")) {
      e.preventDefault();
    }
  }

  private focusFind(select: boolean): void {
    this.findField.focus({ preventScroll: true });
    if (select) this.findField.select();
  }

  /** Closes the panel; a focus inside it moves to the editor, which does not scroll. */
  private close(): void {
    const root = this.view.root as Document | ShadowRoot;
    if (this.dom.contains(root.activeElement)) this.view.contentDOM.focus({ preventScroll: true });
    closeSearchPanel(this.view);
  }

  private scheduleRefresh(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.refresh();
    }, COUNT_DELAY_MS);
  }

  private stopCount(): void {
    this.cancelCount?.();
    this.cancelCount = null;
    this.pending = null;
  }

  /**
   * Shows the count, counting the matches first when the text or the query changed since the last
   * count: after edits, only around the edited ranges; for a new query, or edits too large to
   * rescan at once, the whole text in idle slices.
   */
  private refresh(): void {
    if (this.destroyed) return;
    const { doc } = this.view.state;
    const query = this.query;
    if (query.search === "") {
      this.stopCount();
      this.counted = null;
      this.edits = null;
      this.render(null);
      return;
    }
    const counted = this.counted;
    if (counted && counted.query.eq(query)) {
      if (counted.doc === doc) {
        this.render(counted);
        return;
      }
      const edits = this.edits;
      if (edits && edits.since === counted.doc && changedLength(edits.changes) <= SLICE_CHARS) {
        this.counted = { doc, query, matches: updateMatches(counted.matches, edits.changes, new Scanner(doc, query)) };
        this.edits = { since: doc, changes: ChangeSet.empty(doc.length) };
        this.render(this.counted);
        return;
      }
    }
    // A count under way is finished first, and brought up to date after.
    if (this.pending && this.pending.query.eq(query)) return;
    this.stopCount();
    const count = new SlicedCount(doc, query);
    this.pending = count;
    this.edits = { since: doc, changes: ChangeSet.empty(doc.length) };
    this.cancelCount = countInTurns(count, (done) => {
      if (this.destroyed || this.pending !== done) return;
      this.pending = null;
      this.cancelCount = null;
      this.counted = { doc: done.doc, query: done.query, matches: done };
      // After edits while counting, the refresh they scheduled shows the count, unless it has run.
      if (this.view.state.doc === done.doc || this.timer === null) this.refresh();
    });
  }

  private render(counted: Counted | null): void {
    if (counted === null) {
      this.countEl.textContent = "";
      this.countEl.hidden = true;
      this.findField.classList.remove("tw-find-failing");
      this.findField.removeAttribute("aria-invalid");
      return;
    }
    const sel = this.view.state.selection.main;
    const total = counted.matches.starts.length;
    const current = matchIndex(counted.matches, sel.from, sel.to);
    this.countEl.hidden = false;
    this.countEl.textContent = translate("find.count", { current, total });
    this.findField.classList.toggle("tw-find-failing", total === 0);
    if (total === 0) this.findField.setAttribute("aria-invalid", "true");
    else this.findField.removeAttribute("aria-invalid");
  }
}
