// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { anyModalOpen, dismissTopLayer, layerCount, pushLayer } from "./layers";

function escape(init: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true, ...init });
  document.body.dispatchEvent(e);
  return e;
}

describe("overlay layers", () => {
  it("dismisses the topmost layer on Escape, outside an input-method composition", () => {
    const dismissed: string[] = [];
    const popA = pushLayer({ modal: true, dismiss: () => dismissed.push("dialog") });
    const popB = pushLayer({ modal: false, transient: true, dismiss: () => dismissed.push("tip") });
    expect(escape({ isComposing: true }).defaultPrevented).toBe(false);
    expect(dismissed).toEqual([]);
    expect(escape().defaultPrevented).toBe(true);
    expect(dismissed).toEqual(["tip"]);
    popB();
    escape();
    expect(dismissed).toEqual(["tip", "dialog"]);
    popA();
    expect(layerCount()).toBe(0);
    expect(escape().defaultPrevented).toBe(false);
  });

  it("knows whether a modal layer is open and skips transient layers when dismissing the top", () => {
    const dismissed: string[] = [];
    const menu = pushLayer({ modal: false, dismiss: () => dismissed.push("menu") });
    expect(anyModalOpen()).toBe(false);
    const tip = pushLayer({ modal: false, transient: true, dismiss: () => dismissed.push("tip") });
    expect(dismissTopLayer()).toBe(true);
    expect(dismissed).toEqual(["menu"]);
    tip();
    menu();
    expect(dismissTopLayer()).toBe(false);
    const dialog = pushLayer({ modal: true, dismiss: () => {} });
    expect(anyModalOpen()).toBe(true);
    dialog();
    dialog();
    expect(anyModalOpen()).toBe(false);
  });

  it("returns the focus to where it was when the focus was lost or left inside the layer", () => {
    document.body.innerHTML = `<button id="opener">open</button><div id="dlg"><input id="inner"></div><input id="other">`;
    const opener = document.getElementById("opener")!;
    const inner = document.getElementById("inner")!;
    const other = document.getElementById("other")!;

    opener.focus();
    let pop = pushLayer({ modal: true, dismiss: () => {}, element: document.getElementById("dlg") });
    inner.focus();
    pop();
    expect(document.activeElement).toBe(opener);

    pop = pushLayer({ modal: true, dismiss: () => {}, element: document.getElementById("dlg") });
    other.focus();
    pop();
    expect(document.activeElement).toBe(other);

    opener.focus();
    pop = pushLayer({ modal: false, dismiss: () => {}, element: document.getElementById("dlg") });
    opener.remove();
    (document.activeElement as HTMLElement).blur();
    pop();
    expect(document.activeElement).toBe(document.body);
  });
});
