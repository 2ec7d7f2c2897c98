// The one door between the web interface and the native shell. Every other module talks to the
// native side only through the functions exported here.
//
// Inside the application the shell injects `window.__TW_SHELL__` and a script message handler
// named "tw" before any page script runs; calls go out through that handler and its reply, and
// events and byte-channel data come back through `window.__twEvent` and `window.__twChannel`.
// Anywhere else (a plain browser, the unit tests, the browser tests) a test double with the same
// surface stands in; see ipcDouble.ts.

import type { IpcDoubleOptions } from "./ipcDouble";

export type Platform = "linux" | "macos";

/** A command's own failure, as the native side sends it. */
export interface CmdErrorValue {
  code: string;
  params: Record<string, string>;
}

export type Unlisten = () => void;
export type EventCallback = (payload: unknown) => void;

/** What a backend (the real shell or the double) provides. */
export interface IpcBackend {
  readonly insideShell: boolean;
  readonly platform: Platform;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, cb: EventCallback): Promise<Unlisten>;
  registerChannel(channel: Channel): void;
  unregisterChannel(id: number): void;
  convertFileSrc(path: string): string;
}

let nextChannelId = 1;

/**
 * A byte stream from the native side (terminal output). Passed as a command argument it becomes
 * {"__channel": id}; the shell then pushes chunks, in order, for that id. A receiver may answer a
 * chunk with a promise: the shell counts the chunk as in flight until it settles, which is how a
 * slow receiver holds the sender back.
 */
export type ChannelReceiver = (bytes: Uint8Array) => unknown;

export class Channel {
  readonly id: number;
  onBytes: ChannelReceiver;

  constructor(onBytes: ChannelReceiver = () => {}) {
    this.id = nextChannelId++;
    this.onBytes = onBytes;
    backend.registerChannel(this);
  }

  /** Stops delivery to this channel; later chunks for its id are dropped. */
  close(): void {
    backend.unregisterChannel(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

interface ShellGlobals {
  __TW_SHELL__?: { platform?: string; version?: string };
  webkit?: { messageHandlers?: { tw?: { postMessage(message: string): Promise<unknown> } } };
  __twEvent?: (name: string, payloadJson: unknown) => void;
  __twChannel?: (id: number, base64Chunk: string) => unknown;
  __TW_DOUBLE__?: IpcDoubleOptions;
}

function globals(): ShellGlobals {
  return (typeof window === "undefined" ? {} : window) as unknown as ShellGlobals;
}

/** The engine's own base64 decoder where it has one: several times faster than the loop below. */
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function base64ToBytes(text: string): Uint8Array {
  if (fromBase64) return fromBase64.call(Uint8Array, text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The platform the navigator reports: macOS when its platform string begins with "Mac". */
export function navigatorPlatform(): Platform {
  const p = typeof navigator === "undefined" ? "" : (navigator.platform ?? "");
  return p.startsWith("Mac") ? "macos" : "linux";
}

/** Encodes an absolute path for the asset scheme, one segment at a time. */
export function assetUrl(path: string): string {
  const segments = path.split("/").map((s) => encodeURIComponent(s));
  return `tw-asset://localhost${segments.join("/")}`;
}

/** Reads a shell reply: {ok, value} / {ok, bytes} resolve, {ok:false, error} rejects with error. */
export function unwrapReply(reply: unknown): unknown {
  if (reply !== null && typeof reply === "object") {
    const r = reply as { ok?: unknown; value?: unknown; bytes?: unknown; error?: unknown };
    if (r.ok === true) {
      if (typeof r.bytes === "string") return base64ToBytes(r.bytes);
      return r.value === undefined ? null : r.value;
    }
    if (r.ok === false) throw r.error;
  }
  // The shell sends the envelope as its JSON text, so that its objects keep their members' order.
  if (typeof reply === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw new Error(`malformed reply from the shell: ${reply.slice(0, 200)}`);
    }
    return unwrapReply(parsed);
  }
  throw new Error("malformed reply from the shell");
}

function createShellBackend(g: ShellGlobals): IpcBackend {
  const handler = g.webkit!.messageHandlers!.tw!;
  const listeners = new Map<string, Set<EventCallback>>();
  const channels = new Map<number, Channel>();

  g.__twEvent = (name: string, payloadJson: unknown) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown = null;
    try {
      // The contract passes the payload as JSON text; a value already parsed is taken as it is.
      if (typeof payloadJson === "string") payload = payloadJson === "" ? null : JSON.parse(payloadJson);
      else payload = payloadJson ?? null;
    } catch (e) {
      console.error("[twick] event payload:", name, e);
      return;
    }
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (e) {
        console.error("[twick] event listener:", name, e);
      }
    }
  };
  g.__twChannel = (id: number, chunk: string) => {
    const channel = channels.get(id);
    if (!channel) return;
    // The shell waits for what this returns before it counts the chunk as delivered.
    return channel.onBytes(base64ToBytes(chunk));
  };

  const platform: Platform = g.__TW_SHELL__?.platform === "macos" ? "macos" : "linux";
  return {
    insideShell: true,
    platform,
    async invoke(cmd, args) {
      // The call goes out as JSON text, which keeps the order of every object's members (WebKit's
      // transfer of a posted object does not); channels inside the arguments serialise through
      // their toJSON.
      const reply = await handler.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
      return unwrapReply(reply);
    },
    async listen(name, cb) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      // Each registration is its own entry, so the same function may listen twice.
      const entry: EventCallback = (p) => cb(p);
      set.add(entry);
      return () => {
        set!.delete(entry);
      };
    },
    registerChannel(channel) {
      channels.set(channel.id, channel);
    },
    unregisterChannel(id) {
      channels.delete(id);
    },
    convertFileSrc: assetUrl,
  };
}

/**
 * Outside the shell, the double stands in. It is loaded by a dynamic import, so that it stays out
 * of the entry chunk the shell loads; calls made before it has arrived wait for it.
 */
function deferredDouble(options: IpcDoubleOptions): IpcBackend {
  const loaded = import("./ipcDouble").then(({ createIpcDouble }) => {
    const double = createIpcDouble(options);
    if (typeof window !== "undefined") (window as unknown as { __twDouble?: unknown }).__twDouble = double;
    // Unless a test has put its own backend in place meanwhile, the double takes over.
    if (backend === stand) setIpcBackend(double);
    return double;
  });
  ready = loaded.then(() => undefined);
  const stand: IpcBackend = {
    insideShell: options.insideShell ?? true,
    platform: options.platform ?? navigatorPlatform(),
    invoke: (cmd, args) => loaded.then((d) => d.invoke(cmd, args)),
    listen: (name, cb) => loaded.then((d) => d.listen(name, cb)),
    registerChannel: (channel) => void loaded.then((d) => d.registerChannel(channel)),
    unregisterChannel: (id) => void loaded.then((d) => d.unregisterChannel(id)),
    convertFileSrc: assetUrl,
  };
  return stand;
}

let ready: Promise<void> = Promise.resolve();

function chooseBackend(): IpcBackend {
  const g = globals();
  if (g.__TW_SHELL__ && g.webkit?.messageHandlers?.tw) return createShellBackend(g);
  // Outside the shell: the double, configured by the page's host when it asks for one (the
  // browser tests set `__TW_DOUBLE__` before the page loads), else an empty one outside the shell.
  return deferredDouble(g.__TW_DOUBLE__ ?? { insideShell: false, platform: navigatorPlatform() });
}

let backend: IpcBackend = chooseBackend();

/** Resolves once the backend is in place (at once inside the shell; outside, once the double has loaded). */
export function ipcReady(): Promise<void> {
  return ready;
}

/** True when the page runs inside the application's shell (or a double pretending to be it). */
export let insideShell: boolean = backend.insideShell;
/** The platform the shortcuts follow: "mod" is Command on macOS and Control on Linux. */
export let platform: Platform = backend.platform;

/** Replaces the backend (tests inject a double with the platform and shell flag they need). */
export function setIpcBackend(next: IpcBackend): void {
  backend = next;
  insideShell = next.insideShell;
  platform = next.platform;
}

export function currentIpcBackend(): IpcBackend {
  return backend;
}

/** Invokes a native command. Rejects with {code, params} or a plain text, exactly as received. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return backend.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to a named event; resolves to the function that stops listening. */
export function listen<T = unknown>(name: string, cb: (payload: T) => void): Promise<Unlisten> {
  try {
    return backend.listen(name, cb as EventCallback);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The URL under which a granted local file can be loaded. */
export function convertFileSrc(path: string): string {
  return backend.convertFileSrc(path);
}
