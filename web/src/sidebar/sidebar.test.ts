import { beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { applyStateEvent, resetAgentStatesForTests } from "../agents/states";
import { ACTIVITY_MS, SidebarModel, contextLabel } from "./state";
import { Attention } from "./attention";

let double: IpcDouble;
let clock: ManualScheduler;
let m: SidebarModel;
let seq = 1;
const state = (terminal: number, s: string | null, exitCode: number | null = null) =>
  applyStateEvent({ seq: seq++, terminal, home: "/w", state: s, exitCode, fullName: "otter · Claude Code" });
const deliveries = (terminal: number) => m.thread(terminal).map((x) => `${x.text}:${x.delivery}`);

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  resetAgentStatesForTests();
  clock = manualScheduler();
  m = new SidebarModel(clock);
});

describe("delivery", () => {
  it.each([
    ["listening", 1, ["hi:sent"], 1],
    ["listening, the wait just taken (0)", 0, ["hi:pending"], 1],
    ["busy", 1, ["hi:pending"], 0],
    ["starting", 1, ["hi:pending"], 0],
    ["disconnected", 1, ["hi:pending"], 0],
    ["no state", 1, ["hi:pending"], 0],
    ["exited", 1, ["hi:undelivered"], 0],
  ])("sending to an agent that is %s", async (name, answer, want, calls) => {
    const s = name.split(",")[0];
    if (s !== "no state") state(1, s);
    double.respond("sidebar_send", answer);
    await m.send("hi", null, 1);
    expect(deliveries(1)).toEqual(want);
    expect(double.callsOf("sidebar_send")).toHaveLength(calls);
  });

  it("queues while busy, then hands all queued messages over in one call, oldest first, when the agent listens", async () => {
    state(1, "busy");
    double.respond("sidebar_send", 1);
    await m.send("one", { path: "/x/a.md", heading: "" }, 1);
    await m.send("two", null, 1);
    await m.send("three", null, 1);
    m.withdraw(1, [m.thread(1)[1].id]);
    state(1, "listening");
    await m.flushPending(1);
    expect(double.callsOf("sidebar_send").map((c) => c.args)).toEqual([
      { terminal: 1, messages: [{ text: "one", context: { path: "/x/a.md" } }, { text: "three", context: null }] },
    ]);
    expect(deliveries(1)).toEqual(["one:sent", "three:sent"]);
    expect(m.state.activity.get(1)).toEqual({ where: null });
    clock.advance(ACTIVITY_MS);
    expect(m.state.activity.has(1)).toBe(false);
  });

  it("a flush answered 0 leaves the messages queued; a failed one marks them not delivered", async () => {
    state(1, "busy");
    await m.send("a", null, 1);
    double.respond("sidebar_send", 0);
    await m.flushPending(1);
    expect(deliveries(1)).toEqual(["a:pending"]);
    double.fail("sidebar_send", { code: "X", params: {} });
    await m.flushPending(1);
    expect(deliveries(1)).toEqual(["a:undelivered"]);
  });

  it("a direct send that fails is not delivered; only pending messages can be withdrawn", async () => {
    state(1, "listening");
    double.fail("sidebar_send", "gone");
    await m.send("x", null, 1);
    m.withdraw(1, [m.thread(1)[0].id]);
    expect(deliveries(1)).toEqual(["x:undelivered"]);
  });

  it("turns queued messages undelivered when the agent exits, and drops the thread when the session closes", async () => {
    state(1, "busy");
    await m.send("a", null, 1);
    m.noteActivity(1, "Intro");
    m.sessionExited(1);
    expect(deliveries(1)).toEqual(["a:undelivered"]);
    expect(m.state.activity.has(1)).toBe(false);
    m.sessionClosed(1);
    expect(m.thread(1)).toEqual([]);
  });

  it("does not flush one terminal twice at once", async () => {
    state(1, "busy");
    await m.send("a", null, 1);
    let release!: (n: number) => void;
    double.respond("sidebar_send", () => new Promise<number>((r) => (release = r)));
    const first = m.flushPending(1);
    await m.flushPending(1);
    await Promise.resolve();
    release(1);
    await first;
    expect(double.callsOf("sidebar_send")).toHaveLength(1);
  });

  it("sends without the position after the user dropped it, once", async () => {
    state(1, "listening");
    double.respond("sidebar_send", 1);
    m.dropContext();
    await m.send("a", { path: "/x/n.md" }, 1);
    await m.send("b", { path: "/x/n.md" }, 1);
    expect(double.callsOf("sidebar_send").map((c) => (c.args.messages as { context: unknown }[])[0].context)).toEqual([null, { path: "/x/n.md" }]);
    await m.send("   ", null, 1);
    expect(m.thread(1)).toHaveLength(2);
  });

  it("keeps the newest agent reply", () => {
    m.receive("first", 2);
    m.receive("second", 2);
    expect(m.latestReply(2)).toBe("second");
    expect(m.latestReply(3)).toBeNull();
  });
});

describe("context label", () => {
  it.each([
    [{ path: "/x/notes.md", heading: "Intro::Setup", fromLine: 12, toLine: 18 }, "notes.md › Intro::Setup · 12–18"],
    [{ path: "/x/notes.md", fromLine: 12, toLine: 12 }, "notes.md · 12"],
    [{ heading: "A" }, "A"],
    [{ fromLine: 3, toLine: 5 }, "3–5"],
    [{ path: "/x/notes.md" }, "notes.md"],
    [null, ""],
  ])("%o reads %s", (c, label) => {
    expect(contextLabel(c)).toBe(label);
  });
});

describe("attention", () => {
  const row = (terminal: number, home: string, s: number, need = "done") => ({ terminal, home, fullName: `t${terminal}`, need, seq: s });
  const view = (p: Partial<Parameters<Attention["checkSeen"]>[0]> = {}) => ({
    focused: true,
    workspace: "/b",
    panelSession: null,
    facedTerminal: null,
    ...p,
  });

  it("ignores an older snapshot; lights the homes of new rows elsewhere; entering clears", () => {
    let here = "/b";
    const a = new Attention(() => here);
    expect(a.apply({ version: 2, rows: [row(1, "/a", 1), row(2, "/b", 2)] })).toBe(true);
    expect(a.apply({ version: 1, rows: [] })).toBe(false);
    expect([...a.state.lit]).toEqual(["/a"]);
    a.entered("/a");
    expect([...a.state.lit]).toEqual([]);
    here = "/c";
    // The same rows again are not new.
    a.apply({ version: 3, rows: [row(1, "/a", 1)] });
    expect([...a.state.lit]).toEqual([]);
    a.apply({ version: 4, rows: [row(1, "/a", 5, "replied")] });
    expect([...a.state.lit]).toEqual(["/a"]);
    expect(a.apply({ bad: true })).toBe(false);
  });

  it.each([
    ["the panel shows it", view({ panelSession: 7 }), [7]],
    ["the sidebar faces it", view({ facedTerminal: 7 }), [7]],
    ["the window has no focus", view({ panelSession: 7, focused: false }), []],
    ["another home is current", view({ panelSession: 7, workspace: "/a" }), []],
    ["another session is shown", view({ panelSession: 8, facedTerminal: 9 }), []],
  ])("reports a row seen when %s", (_name, v, want) => {
    const a = new Attention(() => "/b");
    a.apply({ version: 1, rows: [row(7, "/b", 1)] });
    expect(a.checkSeen(v)).toEqual(want);
    expect(double.callsOf("session_attention_seen").map((c) => c.args.terminal)).toEqual(want);
  });

  it("reports a terminal once while its row lasts, and again for a later row", () => {
    const a = new Attention(() => "/b");
    a.apply({ version: 1, rows: [row(7, "/b", 1)] });
    expect(a.checkSeen(view({ panelSession: 7 }))).toEqual([7]);
    expect(a.checkSeen(view({ panelSession: 7 }))).toEqual([]);
    a.apply({ version: 2, rows: [] });
    a.checkSeen(view());
    a.apply({ version: 3, rows: [row(7, "/b", 2, "exited")] });
    expect(a.checkSeen(view({ panelSession: 7 }))).toEqual([7]);
  });
});
