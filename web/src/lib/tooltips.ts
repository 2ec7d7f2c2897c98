// Tooltips for every element that carries `data-tip`. One tooltip element serves the page.

import { pushLayer } from "./layers";

export function tipAttributes(text: string, namesElement = false): Record<string, string> {
  return namesElement ? { "data-tip": text, "aria-label": text } : { "data-tip": text, "aria-description": text };
}

export const TIP_DELAY_MS = 300;
export const TIP_WARM_MS = 500;
const GAP = 6;

export interface TooltipClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

const defaultClock: TooltipClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Where a tip goes: centred under the target, inside the window, above it when too low. */
export function placeTip(
  target: { left: number; top: number; bottom: number; width: number },
  tip: { width: number; height: number },
  viewport: { width: number; height: number },
): { left: number; top: number; side: "below" | "above" } {
  let left = target.left + target.width / 2 - tip.width / 2;
  left = Math.max(GAP, Math.min(left, viewport.width - GAP - tip.width));
  let top = target.bottom + GAP;
  let side: "below" | "above" = "below";
  if (top + tip.height > viewport.height - GAP) {
    top = Math.max(GAP, target.top - GAP - tip.height);
    side = "above";
  }
  return { left, top, side };
}

/** Installs the page's tooltip; returns the function that removes it and its listeners. */
export function installTooltips(doc: Document = document, clock: TooltipClock = defaultClock): () => void {
  const win = doc.defaultView!;
  const tip = doc.createElement("div");
  tip.setAttribute("role", "tooltip");
  tip.className =
    "tw-tooltip pointer-events-none fixed z-[1000] max-w-[20rem] whitespace-pre-line rounded px-2 py-1 text-xs bg-neutral-800 text-white dark:bg-neutral-100 dark:text-neutral-900";
  tip.style.display = "none";
  doc.body.appendChild(tip);

  let current: Element | null = null;
  let pending: unknown = null;
  let visible = false;
  let hiddenAt = -Infinity;
  let popLayer: (() => void) | null = null;

  const hide = () => {
    if (pending !== null) clock.clearTimeout(pending);
    pending = null;
    current = null;
    if (visible) {
      visible = false;
      hiddenAt = clock.now();
      tip.style.display = "none";
      popLayer?.();
      popLayer = null;
    }
  };

  const show = (target: Element) => {
    const text = target.getAttribute("data-tip") ?? "";
    if (text === "" || current !== target || !target.isConnected) return;
    tip.textContent = text;
    tip.style.display = "block";
    const r = target.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const p = placeTip(r, t, { width: win.innerWidth, height: win.innerHeight });
    tip.style.left = `${p.left}px`;
    tip.style.top = `${p.top}px`;
    tip.dataset.side = p.side;
    visible = true;
    popLayer = pushLayer({ modal: false, transient: true, dismiss: hide, element: tip });
  };

  const enter = (target: Element) => {
    if (target === current) return;
    const warm = clock.now() - hiddenAt < TIP_WARM_MS;
    hide();
    current = target;
    const wasWarm = warm || clock.now() - hiddenAt < TIP_WARM_MS;
    if (wasWarm) show(target);
    else pending = clock.setTimeout(() => ((pending = null), show(target)), TIP_DELAY_MS);
  };

  const tipTarget = (node: EventTarget | null): Element | null =>
    node instanceof win.Element ? node.closest("[data-tip]") : null;

  const onOver = (e: Event) => {
    const t = tipTarget(e.target);
    if (t) enter(t);
  };
  const onOut = (e: Event) => {
    if (!current) return;
    const to = (e as MouseEvent).relatedTarget as Node | null;
    if (to && current.contains(to)) return;
    hide();
  };
  const onFocusIn = (e: Event) => {
    const t = tipTarget(e.target);
    if (t && (e.target as Element).matches(":focus-visible")) enter(t);
  };
  const onFocusOut = () => hide();
  const onHide = () => hide();

  doc.addEventListener("pointerover", onOver);
  doc.addEventListener("pointerout", onOut);
  doc.addEventListener("focusin", onFocusIn);
  doc.addEventListener("focusout", onFocusOut);
  doc.addEventListener("pointerdown", onHide, true);
  win.addEventListener("scroll", onHide, true);
  win.addEventListener("blur", onHide);

  return () => {
    hide();
    doc.removeEventListener("pointerover", onOver);
    doc.removeEventListener("pointerout", onOut);
    doc.removeEventListener("focusin", onFocusIn);
    doc.removeEventListener("focusout", onFocusOut);
    doc.removeEventListener("pointerdown", onHide, true);
    win.removeEventListener("scroll", onHide, true);
    win.removeEventListener("blur", onHide);
    tip.remove();
  };
}
