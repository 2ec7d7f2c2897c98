// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { openExternal } from "../editor/links";
import { TerminalView, TerminalViews, cssColorToHex, inputPieces, terminalFontSize, terminalTheme, themeProperty } from "./views";

// The GPU renderer is replaced at the module boundary: a stand-in that records its life and lets a
// test lose its context.
const webgl = vi.hoisted(() => {
  class FakeWebgl {
    static made: FakeWebgl[] = [];
    static failNext = false;
    activated = false;
    disposed = 0;
    private lost: (() => void)[] = [];
    constructor() {
      if (FakeWebgl.failNext) {
        FakeWebgl.failNext = false;
        throw new Error("no WebGL2 context");
      }
      FakeWebgl.made.push(this);
    }
    activate() {
      this.activated = true;
    }
    onContextLoss(cb: () => void) {
      this.lost.push(cb);
      return { dispose: () => (this.lost = this.lost.filter((f) => f !== cb)) };
    }
    loseContext() {
      for (const cb of [...this.lost]) cb();
    }
    dispose() {
      this.disposed++;
    }
  }
  return { FakeWebgl };
});
vi.mock("@xterm/addon-webgl", () => ({ WebglAddon: webgl.FakeWebgl }));
vi.mock("../editor/links", async (original) => ({
  ...(await original<typeof import("../editor/links")>()),
  openExternal: vi.fn(async () => "opened"),
}));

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

// ---- a view opened in a viewport ----

describe("a mounted view", () => {
  let viewport: HTMLDivElement;
  beforeEach(() => {
    // What the emulator needs of the page to open in it.
    vi.stubGlobal("matchMedia", (media: string) => ({ matches: false, media, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }));
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    double.respond("terminal_attach", []);
    viewport = document.createElement("div");
    document.body.appendChild(viewport);
    webgl.FakeWebgl.made = [];
    vi.mocked(openExternal).mockClear();
  });
  afterEach(() => {
    viewport.remove();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const rect = { x: 0, y: 0, width: 400, height: 300, top: 0, left: 0, right: 400, bottom: 300 };
  /** A view in the viewport whose fit proposes `dims`; `shown` says whether its host has a layout box. */
  function mounted(dims: { cols: number; rows: number } | undefined, shown = true): TerminalView {
    const v = view(7);
    v.fit.proposeDimensions = () => dims;
    v.host.getClientRects = () => (shown ? [rect] : []) as unknown as DOMRectList;
    v.mount(viewport);
    return v;
  }
  const resizes = () => double.callsOf("terminal_resize").map((c) => c.args);

  describe("sizes sent to the session", () => {
    it.each([
      ["a shown viewport sends its grid", { cols: 80, rows: 24 }, true, [{ id: 7, cols: 80, rows: 24 }]],
      ["two columns are enough", { cols: 2, rows: 5 }, true, [{ id: 7, cols: 2, rows: 5 }]],
      ["a hidden viewport sends nothing", { cols: 80, rows: 24 }, false, []],
      ["a viewport under two columns sends nothing", { cols: 1, rows: 24 }, true, []],
      ["a viewport without rows sends nothing", { cols: 80, rows: 0 }, true, []],
      ["an unmeasured viewport sends nothing", undefined, true, []],
    ])("%s", (_name, dims, shown, expected) => {
      mounted(dims, shown);
      expect(resizes()).toEqual(expected);
    });

    it("sends the size on every fit, changed or not, and nothing once taken out of the panel", () => {
      const v = mounted({ cols: 100, rows: 30 });
      v.fitAndSend();
      expect(resizes()).toEqual([
        { id: 7, cols: 100, rows: 30 },
        { id: 7, cols: 100, rows: 30 },
      ]);
      expect([v.term.cols, v.term.rows]).toEqual([100, 30]);
      v.unmount();
      v.fitAndSend();
      expect(resizes()).toHaveLength(2);
    });

    it("keeps the emulator's grid when the viewport is hidden", () => {
      const v = mounted({ cols: 90, rows: 20 });
      v.host.getClientRects = () => [] as unknown as DOMRectList;
      v.fit.proposeDimensions = () => ({ cols: 1, rows: 1 });
      v.fitAndSend();
      expect([v.term.cols, v.term.rows]).toEqual([90, 20]);
    });
  });

  it("leaves the clipboard, the window title and the native side alone for OSC 52 and title sequences", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText, readText: vi.fn(async () => "") } });
    document.title = "Tarnwick";
    const v = mounted({ cols: 80, rows: 24 });
    const before = double.calls.length;
    const titles: string[] = [];
    v.term.onTitleChange((t) => titles.push(t));
    await until(() => double.callsOf("terminal_attach").length === 1);
    for (const seq of [
      "\x1b]52;c;aGVsbG8=\x07", // set the clipboard to "hello"
      "\x1b]52;c;?\x07", // ask for the clipboard's content
      "\x1b]0;icon and title\x07",
      "\x1b]2;title\x1b\\",
      "\x1b]1;icon\x07",
      "\x1b[21t", // report the title
    ])
      await double.push(channelOf(), enc(`a${seq}b|`));
    expect(v.text()).toBe("ab|ab|ab|ab|ab|ab|");
    expect(writeText).not.toHaveBeenCalled();
    expect(document.title).toBe("Tarnwick");
    // Nothing went back to the session (no clipboard or title report) and nothing else was asked.
    expect(double.calls.slice(before).filter((c) => c.cmd !== "terminal_attach")).toEqual([]);
    // The emulator saw the titles; the view does nothing with them.
    expect(titles).toEqual(["icon and title", "title"]);
  });

  it("opens terminal hyperlinks of any scheme through the external link opener, never a prompt or a new window", async () => {
    const confirm = vi.fn(() => true);
    const open = vi.fn(() => null);
    vi.stubGlobal("confirm", confirm);
    vi.stubGlobal("open", open);
    const v = mounted({ cols: 80, rows: 24 });
    await until(() => double.callsOf("terminal_attach").length === 1);
    const link = (uri: string, text: string) => `\x1b]8;;${uri}\x07${text}\x1b]8;;\x07`;
    await double.push(channelOf(), enc(`${link("https://example.com/a", "web")} ${link("file:///x/notes.md", "file")} ${link("vscode://open?x=1", "app")} plain\r\n`));
    // The links the emulator finds on the first line, as a pointer over them would.
    const core = (v.term as unknown as { _core: { _linkProviderService: { linkProviders: { provideLinks(y: number, cb: (l: { text: string; activate(e: MouseEvent, t: string): void }[] | undefined) => void): void }[] } } })._core;
    const found: { text: string; activate(e: MouseEvent, t: string): void }[] = [];
    for (const p of core._linkProviderService.linkProviders) p.provideLinks(1, (links) => found.push(...(links ?? [])));
    expect(found.map((l) => l.text)).toEqual(["https://example.com/a", "file:///x/notes.md", "vscode://open?x=1"]);
    for (const l of found) l.activate(new MouseEvent("click"), l.text);
    expect(vi.mocked(openExternal).mock.calls.map((c) => c[0])).toEqual(["https://example.com/a", "file:///x/notes.md", "vscode://open?x=1"]);
    expect(confirm).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();
  });

  it("sends nothing for Enter while an input method composes, then the composed text, then Enter", async () => {
    const v = mounted({ cols: 80, rows: 24 });
    const area = v.term.textarea!;
    const key = (keyCode: number, composing: boolean) => {
      const e = new KeyboardEvent("keydown", { key: "Enter", isComposing: composing, bubbles: true, cancelable: true });
      Object.defineProperty(e, "keyCode", { value: keyCode });
      area.dispatchEvent(e);
    };
    const written = () => double.callsOf("terminal_write").map((c) => c.args.data);
    area.dispatchEvent(new CompositionEvent("compositionstart", { data: "" }));
    area.value = "にほん";
    area.dispatchEvent(new CompositionEvent("compositionupdate", { data: "にほん" }));
    key(229, true); // the input method's Enter, choosing the candidate
    area.value = "日本";
    area.dispatchEvent(new CompositionEvent("compositionend", { data: "日本" }));
    await until(() => written().length === 1);
    expect(written()).toEqual(["日本"]);
    key(13, false);
    await until(() => written().length === 2);
    expect(written()).toEqual(["日本", "\r"]);
  });

  describe("the GPU renderer", () => {
    beforeEach(() => {
      vi.stubGlobal("WebGL2RenderingContext", class {});
    });
    const loaded = () => webgl.FakeWebgl.made.filter((a) => a.activated);

    it("is used while mounted and disposed when the view leaves the panel", async () => {
      const v = mounted({ cols: 80, rows: 24 });
      await until(() => loaded().length === 1);
      v.unmount();
      expect(loaded()[0].disposed).toBeGreaterThan(0);
      v.mount(viewport);
      await until(() => loaded().length === 2);
    });

    it("falls back to the built-in renderer when its context is lost, and the terminal keeps drawing", async () => {
      const v = mounted({ cols: 80, rows: 24 });
      await until(() => loaded().length === 1);
      const addon = loaded()[0];
      addon.loseContext();
      expect(addon.disposed).toBeGreaterThan(0);
      await double.push(channelOf(), enc("still here"));
      expect(v.text()).toBe("still here");
      // No new GPU context is tried while the view stays mounted (fits happen all the time).
      v.fitAndSend();
      v.fitAndSend();
      await new Promise((r) => setTimeout(r, 0));
      expect(webgl.FakeWebgl.made).toHaveLength(1);
      // Unmounting afterwards does not dispose the lost renderer a second time.
      const disposals = addon.disposed;
      v.unmount();
      expect(addon.disposed).toBe(disposals);
    });

    it("keeps the built-in renderer when the GPU one cannot start", async () => {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      webgl.FakeWebgl.failNext = true;
      const v = mounted({ cols: 80, rows: 24 });
      await until(() => error.mock.calls.some((c) => String(c[0]).includes("terminal renderer")));
      await until(() => double.callsOf("terminal_attach").length === 1);
      await double.push(channelOf(), enc("drawn"));
      expect(v.text()).toBe("drawn");
      expect(webgl.FakeWebgl.made).toHaveLength(0);
    });
  });
});
