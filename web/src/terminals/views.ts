// One terminal emulator per listed session, kept for the window's life: fed by the session's output
// channel (bytes, never decoded per chunk: the emulator keeps the UTF-8 state across chunks),
// feeding the session's input in order, sized to the panel and coloured by the theme.
//
// Flow control: each chunk the channel delivers is answered with a promise that resolves once the
// emulator has parsed it. The shell counts a call as in flight until that promise settles, so a
// fast program cannot pile up more output than the emulator takes. The view also never hands the
// emulator more than FEED_LIMIT unparsed bytes at once (the emulator drops data past its own
// limit); whatever arrives beyond that waits here, in order.

import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { Channel, invoke } from "../lib/ipc";
import { report } from "../lib/native";
import { translate } from "../lib/i18n";
import { showNotice } from "../lib/notices";
import { contentZoom, onContentZoom, onEffectiveTheme } from "../lib/theme";
import { openExternal } from "../editor/links";
import { SESSION_ATTRIBUTE } from "./focus";
import { Utf8Repair } from "./utf8";

export const FONT_FAMILY = "ui-monospace, 'SF Mono', Menlo, monospace";
export const SCROLLBACK_LINES = 10_000;
/** Unparsed bytes the emulator holds at most; more waits in the view. */
export const FEED_LIMIT = 4 * 1024 * 1024;
/** Input goes out in pieces of at most this many UTF-8 bytes, cut between code points. */
export const INPUT_PIECE_BYTES = 64 * 1024;

/** 12 px times the content zoom, rounded to one decimal. */
export function terminalFontSize(zoom: number): number {
  return Math.round(12 * zoom * 10) / 10;
}

// ---- colours ----

const OKLCH = /^oklch\(\s*([\d.]+)(%?)\s+([\d.]+)\s+([\d.]+)(?:deg)?\s*(?:\/\s*([\d.]+)(%?))?\s*\)$/i;

function hex2(v: number): string {
  return Math.round(v * 255)
    .toString(16)
    .padStart(2, "0");
}

/** An oklch() colour as "#rrggbb" (or "#rrggbbaa" with alpha); any other value trimmed and unchanged. */
export function cssColorToHex(value: string): string {
  const text = value.trim();
  const m = OKLCH.exec(text);
  if (!m) return text;
  const L = Number(m[1]) / (m[2] ? 100 : 1);
  const C = Number(m[3]);
  const h = (Number(m[4]) * Math.PI) / 180;
  const a = C * Math.cos(h);
  const b = C * Math.sin(h);
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const mm = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const lin = [
    4.0767416621 * l - 3.3077115913 * mm + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * mm - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * mm + 1.707614701 * s,
  ];
  const enc = (x: number) => {
    const c = Math.min(1, Math.max(0, x));
    return c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055;
  };
  let out = "#" + lin.map((x) => hex2(enc(x))).join("");
  if (m[5] !== undefined) {
    const alpha = Math.min(1, Math.max(0, Number(m[5]) / (m[6] ? 100 : 1)));
    out += hex2(alpha);
  }
  return out;
}

export const THEME_KEYS = [
  "foreground",
  "background",
  "cursor",
  "cursorAccent",
  "selectionBackground",
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;

/** The custom property that holds a theme key's colour ("--tw-term-bright-red"). */
export function themeProperty(key: string): string {
  return "--tw-term-" + key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());
}

/** The emulator's colours from the style sheet's custom properties. */
export function terminalTheme(read: (property: string) => string = rootProperty): ITheme {
  const theme: Record<string, string> = {};
  for (const key of THEME_KEYS) {
    const v = read(themeProperty(key));
    if (v.trim() !== "") theme[key] = cssColorToHex(v);
  }
  return theme as ITheme;
}

function rootProperty(property: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(property);
}

// ---- input ----

/** Cuts text into pieces of at most `max` UTF-8 bytes, never inside a code point. */
export function inputPieces(text: string, max: number = INPUT_PIECE_BYTES): string[] {
  const out: string[] = [];
  let start = 0;
  let bytes = 0;
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i)!;
    const units = cp > 0xffff ? 2 : 1;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > max && i > start) {
      out.push(text.slice(start, i));
      start = i;
      bytes = 0;
    }
    bytes += size;
    i += units;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

function isCode(e: unknown, code: string): boolean {
  return e !== null && typeof e === "object" && (e as { code?: unknown }).code === code;
}

// ---- the view ----

interface Chunk {
  bytes: Uint8Array;
  done: () => void;
}

export class TerminalView {
  readonly term: Terminal;
  readonly fit: FitAddon;
  readonly host: HTMLDivElement;
  opened = false;
  private disposed = false;
  private attaching = true;
  private readonly queue: Chunk[] = [];
  private readonly inEmulator = new Set<() => void>();
  private inEmulatorBytes = 0;
  private inputChain: Promise<void> = Promise.resolve();
  private readonly channel: Channel;
  private renderer: { dispose(): void } | null = null;
  /** Malformed UTF-8 shows as U+FFFD (repaired in output order, scroll-back first). */
  private readonly repair = new Utf8Repair();

  constructor(readonly id: number) {
    this.host = document.createElement("div");
    this.host.className = "tw-terminal-host h-full w-full";
    this.host.setAttribute(SESSION_ATTRIBUTE, String(id));
    this.term = new Terminal({
      fontFamily: FONT_FAMILY,
      fontSize: terminalFontSize(contentZoom()),
      theme: terminalTheme(),
      cursorBlink: true,
      scrollback: SCROLLBACK_LINES,
      allowProposedApi: false,
      linkHandler: {
        allowNonHttpProtocols: true,
        activate: (_event, text) => void openExternal(text),
      },
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    // The window's key handler decides first; what it consumed never reaches the terminal.
    this.term.attachCustomKeyEventHandler((e) => !e.defaultPrevented);
    this.term.onData((data) => this.send(data));
    this.term.onBinary((data) => this.send(data));
    this.channel = new Channel((bytes) => this.receive(bytes));
    void this.attach();
  }

  private async attach(): Promise<void> {
    let back: Uint8Array | null = null;
    try {
      const answer = await invoke<unknown>("terminal_attach", { id: this.id, output: this.channel });
      if (answer instanceof Uint8Array) back = answer;
      else if (Array.isArray(answer)) back = Uint8Array.from(answer as number[]);
    } catch (e) {
      console.error("[twick] terminal_attach:", e);
    }
    if (this.disposed) return;
    if (back && back.length > 0) this.queue.unshift({ bytes: back, done: () => {} });
    this.attaching = false;
    this.feed();
  }

  /** A chunk from the channel; resolves once the emulator has parsed it. */
  receive(bytes: Uint8Array): Promise<void> {
    if (this.disposed) return Promise.resolve();
    return new Promise<void>((done) => {
      this.queue.push({ bytes, done });
      this.feed();
    });
  }

  private feed(): void {
    while (!this.attaching && !this.disposed && this.queue.length > 0 && this.inEmulatorBytes < FEED_LIMIT) {
      const chunk = this.queue.shift()!;
      const n = chunk.bytes.length;
      this.inEmulatorBytes += n;
      const finish = () => {
        if (!this.inEmulator.delete(finish)) return;
        this.inEmulatorBytes -= n;
        chunk.done();
        this.feed();
      };
      this.inEmulator.add(finish);
      this.term.write(this.repair.push(chunk.bytes), finish);
    }
  }

  /** Input in order: one chain per session, in pieces; a failed write drops the rest of that input. */
  send(data: string): Promise<void> {
    const pieces = inputPieces(data);
    this.inputChain = this.inputChain.then(async () => {
      for (const [i, piece] of pieces.entries()) {
        try {
          await invoke("terminal_write", { id: this.id, data: piece });
        } catch (e) {
          if (isCode(e, "TERMINAL_WRITE_FAILED")) {
            // The rest of this input is dropped; the notice says how much did not go out.
            const lost = pieces.slice(i).reduce((n, p) => n + new TextEncoder().encode(p).length, 0);
            const detail = String((e as { params?: { detail?: unknown } }).params?.detail ?? "");
            showNotice({
              kind: "error",
              msg: translate("err.TERMINAL_WRITE_FAILED", { detail: `${detail}; ${lost} bytes not sent` }),
            });
          } else console.error("[twick] terminal_write:", e);
          return;
        }
      }
    });
    return this.inputChain;
  }

  /** Puts the host into a viewport; opens the emulator there the first time. */
  mount(viewport: HTMLElement): void {
    if (this.disposed) return;
    if (this.host.parentElement !== viewport) viewport.appendChild(this.host);
    if (!this.opened) {
      this.term.open(this.host);
      this.opened = true;
    }
    this.useFastRenderer();
    this.fitAndSend();
  }

  unmount(): void {
    this.renderer?.dispose();
    this.renderer = null;
    this.host.remove();
  }

  /** The GPU renderer while mounted; the built-in one when it cannot start or its context is lost. */
  private useFastRenderer(): void {
    if (this.renderer || typeof WebGL2RenderingContext === "undefined") return;
    void import("@xterm/addon-webgl").then(({ WebglAddon }) => {
      if (this.disposed || this.renderer || !this.host.isConnected) return;
      try {
        const addon = new WebglAddon();
        addon.onContextLoss(() => {
          addon.dispose();
          if (this.renderer === addon) this.renderer = null;
        });
        this.term.loadAddon(addon);
        this.renderer = addon;
      } catch (e) {
        console.error("[twick] terminal renderer:", e);
      }
    });
  }

  /** Fits the emulator to its viewport and sends the size; a hidden or too narrow viewport sends nothing. */
  fitAndSend(): void {
    if (this.disposed || !this.opened || !this.host.isConnected) return;
    const dims = this.fit.proposeDimensions();
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows) || dims.cols < 2 || dims.rows < 1) return;
    if (this.host.offsetParent === null && this.host.getClientRects().length === 0) return;
    this.fit.fit();
    void invoke("terminal_resize", { id: this.id, cols: this.term.cols, rows: this.term.rows }).catch((e) =>
      console.error("[twick] terminal_resize:", e),
    );
  }

  setFontSize(px: number): void {
    this.term.options.fontSize = px;
  }

  recolour(): void {
    this.term.options.theme = terminalTheme();
  }

  focus(reveal: boolean): boolean {
    if (reveal) this.term.scrollToBottom();
    if (!this.opened || !this.host.isConnected) return false;
    this.term.focus();
    return true;
  }

  copySelection(): Promise<void> {
    const text = this.term.getSelection();
    if (text === "") return Promise.resolve();
    return navigator.clipboard.writeText(text).catch((e) => report(e, { key: "clipboard" }, "clipboard write"));
  }

  async paste(): Promise<void> {
    try {
      const text = await navigator.clipboard.readText();
      if (text !== "") this.term.paste(text);
    } catch (e) {
      console.error("[twick] clipboard read:", e);
    }
  }

  /** The screen and scroll-back as text, one line per row (the tests read it). */
  text(): string {
    const b = this.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? "");
    return lines.join("\n").replace(/\n+$/, "");
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.channel.close();
    this.unmount();
    for (const finish of [...this.inEmulator]) finish();
    for (const c of this.queue.splice(0)) c.done();
    this.term.dispose();
  }
}

/** Every view of the window, by session id, with the shared theme and zoom followers. */
export class TerminalViews {
  readonly views = new Map<number, TerminalView>();
  private stops: (() => void)[] = [];
  /** A session whose terminal takes the focus when its view is next mounted. */
  pendingFocus: { id: number; reveal: boolean } | null = null;

  constructor(private readonly create: (id: number) => TerminalView = (id) => new TerminalView(id)) {}

  start(): () => void {
    this.stops.push(onEffectiveTheme(() => this.recolourAll()));
    this.stops.push(
      onContentZoom((z) => {
        for (const v of this.views.values()) {
          v.setFontSize(terminalFontSize(z));
          v.fitAndSend();
        }
      }),
    );
    return () => {
      for (const s of this.stops.splice(0)) s();
    };
  }

  /** Creates the views of newly listed sessions and disposes those whose session left the list. */
  sync(ids: readonly number[]): void {
    const keep = new Set(ids);
    for (const [id, v] of this.views) {
      if (!keep.has(id)) {
        v.dispose();
        this.views.delete(id);
      }
    }
    for (const id of ids) if (!this.views.has(id)) this.views.set(id, this.create(id));
  }

  recolourAll(): void {
    for (const v of this.views.values()) v.recolour();
  }

  /** Focuses a session's terminal, or remembers to when its view is next mounted. */
  requestFocus(id: number, reveal: boolean): void {
    const v = this.views.get(id);
    if (v?.focus(reveal)) this.pendingFocus = null;
    else this.pendingFocus = { id, reveal };
  }

  mounted(id: number): void {
    const p = this.pendingFocus;
    if (p && p.id === id) this.requestFocus(id, p.reveal);
  }

  focusedView(): TerminalView | null {
    const el = typeof document === "undefined" ? null : document.activeElement;
    const host = el?.closest?.(`[${SESSION_ATTRIBUTE}]`);
    if (!host) return null;
    return this.views.get(Number(host.getAttribute(SESSION_ATTRIBUTE))) ?? null;
  }

  disposeAll(): void {
    for (const v of this.views.values()) v.dispose();
    this.views.clear();
  }
}
