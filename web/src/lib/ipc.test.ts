// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { unwrapReply } from "./ipc";

type Posted = { cmd: string; args: unknown };

/**
 * Loads a fresh copy of the bridge with a fake shell injected as the real one would be. The shell
 * reads each posted message as the JSON text of {cmd, args}: `texts` holds what was posted, `posted`
 * the calls read from it.
 */
async function loadInsideShell(reply: (m: Posted) => unknown, platform = "linux") {
  const posted: Posted[] = [];
  const texts: unknown[] = [];
  const w = window as unknown as Record<string, unknown>;
  w.__TW_SHELL__ = { platform, version: "0.15.6" };
  w.webkit = {
    messageHandlers: {
      tw: {
        postMessage: (m: unknown) => {
          texts.push(m);
          if (typeof m !== "string") return Promise.resolve(JSON.stringify({ ok: false, error: "invalid message: expected {cmd, args}" }));
          const call = JSON.parse(m) as Posted;
          posted.push(call);
          return Promise.resolve(reply(call));
        },
      },
    },
  };
  vi.resetModules();
  const ipc = await import("./ipc");
  return { ipc, posted, texts, w };
}

afterEach(() => {
  const w = window as unknown as Record<string, unknown>;
  delete w.__TW_SHELL__;
  delete w.webkit;
  delete w.__twEvent;
  delete w.__twChannel;
  delete w.__TW_DOUBLE__;
});

describe("replies", () => {
  it.each([
    [{ ok: true, value: { a: 1 } }, { a: 1 }],
    [{ ok: true }, null],
    [{ ok: true, bytes: btoa("hi") }, new Uint8Array([104, 105])],
    ['{"ok":true,"value":3}', 3],
  ])("unwraps %j", (reply, want) => {
    expect(unwrapReply(reply)).toEqual(want);
  });

  it.each([
    [{ ok: false, error: { code: "READ_FAILED", params: { path: "/x" } } }, { code: "READ_FAILED", params: { path: "/x" } }],
    [{ ok: false, error: "missing argument path" }, "missing argument path"],
  ])("rejects %j with the error as is", (reply, want) => {
    let thrown: unknown;
    try {
      unwrapReply(reply);
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toEqual(want);
  });

  it("refuses replies outside the contract", () => {
    expect(() => unwrapReply(42)).toThrow("malformed reply");
    expect(() => unwrapReply("not json")).toThrow("malformed reply");
  });
});

describe("inside the shell", () => {
  it("posts {cmd, args} and resolves with the value", async () => {
    const { ipc, posted } = await loadInsideShell((m) => ({ ok: true, value: `got ${m.cmd}` }), "macos");
    expect(ipc.insideShell).toBe(true);
    expect(ipc.platform).toBe("macos");
    await expect(ipc.invoke("read_file", { path: "/a" })).resolves.toBe("got read_file");
    await expect(ipc.invoke("capabilities")).resolves.toBe("got capabilities");
    expect(posted).toEqual([
      { cmd: "read_file", args: { path: "/a" } },
      { cmd: "capabilities", args: {} },
    ]);
  });

  it("posts each call as JSON text that keeps the order of the arguments' members", async () => {
    const { ipc, texts } = await loadInsideShell(() => JSON.stringify({ ok: true, value: null }));
    const data = { ok: true, data: { applied: true, baseHash: "h1" } };
    await ipc.invoke("bridge_response", { token: 3, data });
    await ipc.invoke("patch_settings", { patch: { zz_last: 1, aa_first: 2 } });
    await ipc.invoke("app_channel");
    expect(texts).toEqual([
      '{"cmd":"bridge_response","args":{"token":3,"data":{"ok":true,"data":{"applied":true,"baseHash":"h1"}}}}',
      '{"cmd":"patch_settings","args":{"patch":{"zz_last":1,"aa_first":2}}}',
      '{"cmd":"app_channel","args":{}}',
    ]);
  });

  it("reads the shell's answer text with its members in order", async () => {
    const { ipc } = await loadInsideShell(() => '{"ok":true,"value":{"zz_last":1,"aa_first":{"b":2,"a":3}}}');
    const value = (await ipc.invoke("get_settings")) as Record<string, Record<string, number>>;
    expect(Object.keys(value)).toEqual(["zz_last", "aa_first"]);
    expect(Object.keys(value.aa_first)).toEqual(["b", "a"]);
  });

  it("rejects with a command error or the shell's text", async () => {
    const { ipc } = await loadInsideShell((m) =>
      m.cmd === "a" ? { ok: false, error: { code: "X", params: {} } } : { ok: false, error: "unknown command b" },
    );
    await expect(ipc.invoke("a")).rejects.toEqual({ code: "X", params: {} });
    await expect(ipc.invoke("b")).rejects.toBe("unknown command b");
  });

  it("delivers events to each registration until it stops listening", async () => {
    const { ipc, w } = await loadInsideShell(() => ({ ok: true, value: null }));
    const got: unknown[] = [];
    const cb = (p: unknown) => got.push(p);
    const stopA = await ipc.listen("tw:pending-open", cb);
    await ipc.listen("tw:pending-open", cb);
    const deliver = w.__twEvent as (name: string, json: string) => void;
    deliver("tw:pending-open", "null");
    deliver("tw:file-changed", '{"path":"/a","exists":true}');
    expect(got).toEqual([null, null]);
    stopA();
    deliver("tw:pending-open", '{"x":1}');
    expect(got).toEqual([null, null, { x: 1 }]);
  });

  it("serialises a channel as its id and feeds it the pushed chunks in order", async () => {
    const { ipc, posted, w } = await loadInsideShell(() => ({ ok: true, bytes: btoa("scroll") }));
    const chunks: string[] = [];
    const ch = new ipc.Channel((b) => chunks.push(new TextDecoder().decode(b)));
    const back = await ipc.invoke("terminal_attach", { id: 7, onData: ch });
    expect(new TextDecoder().decode(back as Uint8Array)).toBe("scroll");
    expect(posted[0].args).toEqual({ id: 7, onData: { __channel: ch.id } });
    const push = w.__twChannel as (id: number, b64: string) => void;
    push(ch.id, btoa("one"));
    push(ch.id, btoa("two"));
    push(ch.id + 1000, btoa("elsewhere"));
    ch.close();
    push(ch.id, btoa("after close"));
    expect(chunks).toEqual(["one", "two"]);
  });

  it("encodes asset URLs segment by segment", async () => {
    const { ipc } = await loadInsideShell(() => ({ ok: true }));
    expect(ipc.convertFileSrc("/home/u/My Notes/a#1.png")).toBe("tw-asset://localhost/home/u/My%20Notes/a%231.png");
  });
});

describe("outside the shell", () => {
  it("falls back to a double that is configured by the page's host", async () => {
    (window as unknown as Record<string, unknown>).__TW_DOUBLE__ = { insideShell: true, platform: "macos", language: "ja" };
    vi.resetModules();
    const ipc = await import("./ipc");
    expect(ipc.insideShell).toBe(true);
    expect(ipc.platform).toBe("macos");
    await expect(ipc.invoke("get_language")).resolves.toBe("ja");
    await ipc.ipcReady();
    expect((window as unknown as { __twDouble: unknown }).__twDouble).toBe(ipc.currentIpcBackend());
  });

  it("is outside the shell by default and knows no commands", async () => {
    vi.resetModules();
    const ipc = await import("./ipc");
    expect(ipc.insideShell).toBe(false);
    await expect(ipc.invoke("get_language")).rejects.toBe("command get_language not found");
  });
});
