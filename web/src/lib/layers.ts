// Overlay layers: a stack of open dialogs, menus and tooltips. Escape dismisses the topmost one;
// removing a layer gives the focus back to where it was when the layer opened.

export interface LayerInput {
  modal: boolean;
  transient?: boolean;
  dismiss: () => void;
  element?: Element | null;
}

interface Layer extends LayerInput {
  seq: number;
  returnFocus: Element | null;
}

const stack: Layer[] = [];
let seq = 0;
let escapeInstalled = false;

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== "Escape" || event.isComposing) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  event.preventDefault();
  event.stopPropagation();
  top.dismiss();
}

export function pushLayer(input: LayerInput): () => void {
  if (!escapeInstalled && typeof window !== "undefined") {
    window.addEventListener("keydown", onKeyDown, true);
    escapeInstalled = true;
  }
  const layer: Layer = {
    ...input,
    seq: ++seq,
    returnFocus: typeof document !== "undefined" ? document.activeElement : null,
  };
  stack.push(layer);
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    const at = stack.indexOf(layer);
    if (at >= 0) stack.splice(at, 1);
    const focused = document.activeElement;
    const lost = focused === null || focused === document.body || (layer.element?.contains(focused) ?? false);
    const back = layer.returnFocus as HTMLElement | null;
    if (lost && back && back.isConnected && typeof back.focus === "function" && back !== document.body) {
      back.focus();
    }
  };
}

export function anyModalOpen(): boolean {
  return stack.some((l) => l.modal);
}

/** Dismisses the topmost layer that is not transient; true when there was one. */
export function dismissTopLayer(): boolean {
  for (let i = stack.length - 1; i >= 0; i--) {
    if (!stack[i].transient) {
      stack[i].dismiss();
      return true;
    }
  }
  return false;
}

export function layerCount(): number {
  return stack.length;
}
