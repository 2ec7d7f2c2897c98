// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { TerminalView, TerminalViews, cssColorToHex, inputPieces, terminalFontSize, terminalTheme, themeProperty } from "./views";

let double: IpcDouble;
let views: TerminalView[];
const enc = (s: string) => new TextEncoder().encode(s);

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  double.respond("terminal_write", null);
  double.respond("terminal_resize", null);
  views = [];
});
afterEach(() => {
  for (const v of views) v.dispose();
});

function view(id = 1): TerminalView {
  const v = new TerminalView(id);
  views.push(v);
  return v;
}
const channelOf = (i = 0) => (double.callsOf("terminal_attach")[i].args.output as { __channel: number }).__channel;
async function until(cond: () => boolean): Promise<void> {
  for (let i = 0; i < 2000 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(cond()).toBe(true);
}

describe("terminal colours and sizes", () => {
  it.each([
    ["oklch(25% .01 95)", "#23221c"],
    ["oklch(99% .002 95)", "#fcfcfa"],
    ["oklch(55% .17 255/.22)", "#1570d138"],
    ["oklch(20% .005 270)", "#151618"],
    ["oklch(0.2 0.005 270 / 30%)", "#1516184d"],
    ["  #123456 ", "#123456"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
  ])("%s becomes %s", (css, hex) => {
    expect(cssColorToHex(css)).toBe(hex);
  });

  it("reads every theme key from its custom property", () => {
    const theme = terminalTheme((p) => (p === themeProperty("brightRed") ? "oklch(99% .002 95)" : p === themeProperty("background") ? "#000" : ""));
    expect(theme).toEqual({ brightRed: "#fcfcfa", background: "#000" });
    expect(themeProperty("selectionBackground")).toBe("--tw-term-selection-background");
  });

  it.each([
    [1, 12],
    [1.3, 15.6],
    [0.5, 6],
    [2, 24],
    [1.1, 13.2],
  ])("zoom %s gives a %s px font", (zoom, px) => {
    expect(terminalFontSize(zoom)).toBe(px);
  });
});

describe("terminal input", () => {
  it.each([
    ["short", "abc", 4, ["abc"]],
    ["cut at the byte bound", "abcdefgh", 3, ["abc", "def", "gh"]],
    ["never inside a code point", "aé日😀", 4, ["aé", "日", "😀"]],
    ["a code point larger than the bound stands alone", "😀😀", 2, ["😀", "😀"]],
  ])("%s", (_name, text, max, pieces) => {
    expect(inputPieces(text, max)).toEqual(pieces);
    expect(pieces.join("")).toBe(text);
  });

  it("sends typed input in order, and drops the rest of a paste after a failed write with a notice", async () => {
    const v = view(3);
    const sent: string[] = [];
    let n = 0;
    double.respond("terminal_write", (args: Record<string, unknown>) => {
      if (++n === 3) throw { code: "TERMINAL_WRITE_FAILED", params: { detail: "queue full" } };
      sent.push(String(args.data));
      return null;
    });
    void v.send("one");
    await v.send("x".repeat(64 * 1024 * 3));
    await v.send("after");
    expect(sent.map((s) => s.length)).toEqual([3, 64 * 1024, 5]);
    expect(notices.store.get().some((x) => x.msg.includes("queue full") && x.msg.includes("131072 bytes not sent"))).toBe(true);
  });
});

describe("terminal output", () => {
  it("writes the scroll-back first, then the chunks that came during the attach, in order", async () => {
    let answer!: (v: number[]) => void;
    double.respond("terminal_attach", () => new Promise<number[]>((r) => (answer = r)));
    const v = view();
    await until(() => double.callsOf("terminal_attach").length === 1);
    const pushed = [double.push(channelOf(), enc("b\r\n")), double.push(channelOf(), enc("c\r\n"))];
    answer(Array.from(enc("a\r\n")));
    await Promise.all(pushed);
    await double.push(channelOf(), enc("d"));
    expect(v.text()).toBe("a\nb\nc\nd");
  });

  it("draws a character split across chunks, and shows invalid bytes as U+FFFD", async () => {
    double.respond("terminal_attach", []);
    const v = view();
    await until(() => double.callsOf("terminal_attach").length === 1);
    const bytes = enc("日本");
    await double.push(channelOf(), bytes.slice(0, 2));
    await double.push(channelOf(), bytes.slice(2, 4));
    await double.push(channelOf(), bytes.slice(4));
    await double.push(channelOf(), Uint8Array.from([0x0d, 0x0a, 0xff, 0x41, 0xc3, 0x28]));
    expect(v.text()).toBe("日本\n\ufffdA\ufffd(");
  });

  it("writes the chunks it holds even when the attach fails", async () => {
    let fail!: () => void;
    double.respond("terminal_attach", () => new Promise((_r, j) => (fail = () => j({ code: "TERMINAL_GONE", params: { id: "1" } }))));
    const v = view();
    await until(() => double.callsOf("terminal_attach").length === 1);
    const p = double.push(channelOf(), enc("kept"));
    fail();
    await p;
    expect(v.text()).toBe("kept");
  });

  it("loses nothing of 60 MB pushed without waiting", async () => {
    double.respond("terminal_attach", []);
    const v = view();
    await until(() => double.callsOf("terminal_attach").length === 1);
    let marks = 0;
    v.term.parser.registerOscHandler(7777, () => {
      marks++;
      return true;
    });
    const chunk = enc("\x1b]7777;m\x07" + "y".repeat(1024 * 1024 - 10) + "\r\n");
    const all: Promise<void>[] = [];
    for (let i = 0; i < 60; i++) all.push(double.push(channelOf(), chunk));
    await Promise.all(all);
    expect(marks).toBe(60);
  }, 120_000);

  it("settles what it holds when disposed", async () => {
    double.respond("terminal_attach", () => new Promise(() => {}));
    const v = view();
    await until(() => double.callsOf("terminal_attach").length === 1);
    const held = double.push(channelOf(), enc("x"));
    v.dispose();
    await held;
    expect(await double.push(channelOf(), enc("y"))).toBeUndefined();
  });
});

describe("the window's views", () => {
  class FakeView {
    recoloured = 0;
    disposed = false;
    focused: boolean[] = [];
    mountedNow = false;
    constructor(readonly id: number) {}
    recolour() {
      this.recoloured++;
    }
    dispose() {
      this.disposed = true;
    }
    focus(reveal: boolean) {
      if (!this.mountedNow) return false;
      this.focused.push(reveal);
      return true;
    }
    setFontSize() {}
    fitAndSend() {}
  }
  const make = () => {
    const made = new Map<number, FakeView>();
    const views = new TerminalViews((id) => {
      const v = new FakeView(id);
      made.set(id, v);
      return v as unknown as TerminalView;
    });
    return { views, made };
  };

  it("creates a view per listed session, disposes those that left, recolours every one, shown or not", () => {
    const { views, made } = make();
    views.sync([1, 2]);
    views.sync([2, 3]);
    expect([...views.views.keys()]).toEqual([2, 3]);
    expect(made.get(1)!.disposed).toBe(true);
    views.recolourAll();
    expect([2, 3].map((id) => made.get(id)!.recoloured)).toEqual([1, 1]);
  });

  it("keeps a focus request for a view not mounted and gives it when the view is mounted", () => {
    const { views, made } = make();
    views.sync([5]);
    views.requestFocus(5, true);
    expect(made.get(5)!.focused).toEqual([]);
    made.get(5)!.mountedNow = true;
    views.mounted(5);
    expect(made.get(5)!.focused).toEqual([true]);
    expect(views.pendingFocus).toBeNull();
  });
});
