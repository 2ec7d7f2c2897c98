// @vitest-environment jsdom
// The shared confirmation and the dangerous one built on it: which button has the focus, the
// detail line, and how each way of answering reaches the caller.
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ConfirmDialog } from "./ConfirmDialog";
import { ConfirmDanger } from "./ConfirmDanger";
import { confirmDanger, dangerRequest } from "../terminals/confirm";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
  dangerRequest.get()?.answer(false);
});

function mount(node: React.ReactNode): HTMLElement {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}

const escape = () => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));

describe("confirmation", () => {
  it.each([
    ["the confirming button by default", undefined, "data-confirm"],
    ["Cancel when asked", "cancel" as const, "data-cancel"],
  ])("focuses %s", (_name, focus, attr) => {
    const el = mount(<ConfirmDialog message="Delete?" confirmLabel="Delete" focus={focus} onConfirm={() => {}} onCancel={() => {}} />);
    expect(document.activeElement?.hasAttribute(attr)).toBe(true);
    expect(el.querySelector(".tw-confirm-detail")).toBeNull();
    expect(el.querySelector(".tw-confirm")?.textContent).toContain("Delete?");
  });

  it("answers through its buttons and Escape", () => {
    const seen: string[] = [];
    const el = mount(<ConfirmDialog message="Delete?" confirmLabel="Delete" onConfirm={() => seen.push("yes")} onCancel={() => seen.push("no")} />);
    act(() => el.querySelector<HTMLButtonElement>("[data-confirm]")!.click());
    act(() => el.querySelector<HTMLButtonElement>("[data-cancel]")!.click());
    escape();
    expect(seen).toEqual(["yes", "no", "no"]);
  });
});

describe("dangerous confirmation", () => {
  it("shows the request's message and detail with Cancel focused, and answers no on Escape", async () => {
    const el = mount(<ConfirmDanger />);
    expect(el.querySelector(".tw-confirm-danger")).toBeNull();
    let answer!: Promise<boolean>;
    act(() => void (answer = confirmDanger({ message: "End it?", detail: "/a/very/long/path", confirmLabel: "End" })));
    const box = el.querySelector(".tw-confirm-danger")!;
    expect(box.querySelector("p")?.textContent).toBe("End it?");
    expect(box.querySelector(".tw-confirm-detail")?.textContent).toBe("/a/very/long/path");
    expect(box.querySelector("[data-confirm]")?.textContent).toBe("End");
    expect(document.activeElement?.hasAttribute("data-cancel")).toBe(true);
    escape();
    await expect(answer).resolves.toBe(false);
    expect(el.querySelector(".tw-confirm-danger")).toBeNull();
  });

  it("answers yes through its confirming button; a newer request answers the older one no and takes its place", async () => {
    const el = mount(<ConfirmDanger />);
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => void (first = confirmDanger({ message: "First?", confirmLabel: "End" })));
    act(() => void (second = confirmDanger({ message: "Second?", confirmLabel: "Quit" })));
    await expect(first).resolves.toBe(false);
    expect(el.querySelectorAll(".tw-confirm-danger")).toHaveLength(1);
    expect(el.querySelector(".tw-confirm-danger p")?.textContent).toBe("Second?");
    expect(document.activeElement?.hasAttribute("data-cancel")).toBe(true);
    act(() => el.querySelector<HTMLButtonElement>("[data-confirm]")!.click());
    await expect(second).resolves.toBe(true);
    expect(el.querySelector(".tw-confirm-danger")).toBeNull();
  });
});
