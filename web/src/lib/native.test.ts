import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call, errorText, handle, report } from "./native";
import { notices } from "./notices";
import { setIpcBackend } from "./ipc";
import { createIpcDouble, type IpcDouble } from "./ipcDouble";
import { chooseLanguage } from "./i18n";

let double: IpcDouble;
beforeEach(() => {
  chooseLanguage("en", null);
  double = createIpcDouble({ insideShell: true });
  setIpcBackend(double);
  notices.clear();
});
afterEach(() => vi.restoreAllMocks());

describe("errorText", () => {
  const err = new Error("boom");
  const nameOnly = new TypeError("");
  it.each([
    [{ code: "READ_FAILED", params: { path: "/a.md", detail: "denied" } }, "Failed to read /a.md: denied"],
    [{ code: "INVALID_NAME", params: { name: "x", extra: "ignored" } }, "Invalid name: x"],
    [{ code: "READ_FAILED", params: { path: "/a.md" } }, "Failed to read /a.md: {detail}"],
    [{ code: "CONFIG_DIR_FAILED", params: {} }, "Failed to locate the config directory"],
    [{ code: "NOT_IN_HOME", params: { path: "/x", root: "/r" } }, 'Unexpected error: NOT_IN_HOME {"path":"/x","root":"/r"}'],
    [{ code: "NOT_IN_HOME", params: {} }, "Unexpected error: NOT_IN_HOME"],
    [{ code: "NOT_IN_HOME" }, "Unexpected error: NOT_IN_HOME"],
    [err, "Unexpected error: boom"],
    [nameOnly, "Unexpected error: TypeError"],
    ["unknown command foo", "Unexpected error: unknown command foo"],
    [42, "Unexpected error: 42"],
    [null, "Unexpected error: null"],
  ])("%j reads %s", (error, want) => {
    expect(errorText(error)).toBe(want);
  });

  it("uses the chosen language", () => {
    chooseLanguage("ko");
    expect(errorText({ code: "INVALID_PATH", params: { path: "/p" } })).toBe("잘못된 경로: /p");
  });
});

describe("call and its failure modes", () => {
  const failure = { code: "WRITE_FAILED", params: { path: "/d.md", detail: "disk full" } };

  it("resolves with the command's value", async () => {
    double.respond("ping", { pong: 1 });
    await expect(call("ping", { a: 1 })).resolves.toEqual({ pong: 1 });
    expect(double.callsOf("ping")[0].args).toEqual({ a: 1 });
  });

  it("rejects with the error value as is under throw", async () => {
    double.fail("w", failure);
    await expect(call("w", {}, { onError: "throw" })).rejects.toEqual(failure);
    expect(notices.notices).toEqual([]);
  });

  it.each([["notify"], [undefined], ["bogus"]])("mode %s raises an error notice and yields the fallback", async (mode) => {
    double.fail("w", failure);
    const got = await call("w", {}, { onError: mode, key: "doc:/d.md", about: "/d.md" }, "fb");
    expect(got).toBe("fb");
    expect(notices.notices).toMatchObject([
      { kind: "error", msg: "Failed to write /d.md: disk full", key: "doc:/d.md", about: "/d.md" },
    ]);
  });

  it("logs under log and stays quiet under ignore", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    double.fail("w", "bad argument");
    await expect(call("w", {}, { onError: "log" })).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith("[twick] w:", "bad argument");
    await expect(call("w", {}, { onError: "ignore" }, 7)).resolves.toBe(7);
    expect(log).toHaveBeenCalledTimes(1);
    expect(notices.notices).toEqual([]);
  });

  it("treats a call that throws before it is sent as a rejection", async () => {
    const thrower = () => {
      throw new Error("not sent");
    };
    await expect(handle(thrower, { onError: "ignore" }, "x", "fb")).resolves.toBe("fb");
    await expect(handle(thrower, { onError: "throw" }, "x")).rejects.toThrow("not sent");
  });

  it("report under notify shows the error text", () => {
    report("plain", undefined, "label");
    expect(notices.notices[0].msg).toBe("Unexpected error: plain");
  });

  it("reports an unknown command as the shell's plain text", async () => {
    const got = await call("no_such_command", undefined, { onError: "notify" });
    expect(got).toBeUndefined();
    expect(notices.notices[0].msg).toBe("Unexpected error: command no_such_command not found");
  });
});
