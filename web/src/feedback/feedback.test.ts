import { describe, expect, it } from "vitest";

import {
  diagnosticsLine,
  FEEDBACK_ENDPOINT,
  initialText,
  judgeReply,
  parseReply,
  postFeedback,
  prepareSend,
  readContext,
  removeDiagnostics,
  toggleDiagnostics,
  type FeedbackContext,
} from "./feedback";

const ctx: FeedbackContext = { version: "1.2.3", os: "Debian GNU/Linux 12", channel: "release", language: "en" };
const line = "> Sent from Tarnwick 1.2.3 · Debian GNU/Linux 12 · release channel · en";

describe("feedback composer rules", () => {
  it("writes the diagnostics line", () => {
    expect(diagnosticsLine(ctx)).toBe(line);
    expect(initialText(ctx)).toBe(line + "\n\n");
    expect(readContext({ version: "9" })).toEqual({ version: "9", os: "unknown", channel: "unknown", language: "unknown" });
  });

  it("toggles the diagnostics line and the empty line after it", () => {
    const text = line + "\n\nHello\nworld";
    const off = toggleDiagnostics(text, ctx);
    expect(off).toBe("Hello\nworld");
    expect(toggleDiagnostics(off, ctx)).toBe(text);
    // A quoted continuation line goes with it.
    expect(removeDiagnostics("a\n" + line + "\n  > more\n\nb")).toBe("a\nb");
  });

  it("refuses an empty body and shapes the message", () => {
    const cases: { text: string; email: string; want: unknown }[] = [
      { text: line + "\n\n", email: "", want: { ok: false, reason: "emptyBody" } },
      { text: "   \n", email: "x@y", want: { ok: false, reason: "emptyBody" } },
      {
        text: "  just words \n",
        email: "   ",
        want: { ok: true, message: { body: "just words", source: "app", context: null }, headers: { "Content-Type": "application/json", "X-Tarnwick-App": "app" } },
      },
      {
        text: line + "\n\nbug",
        email: " me@example.com ",
        want: {
          ok: true,
          message: { body: line + "\n\nbug", source: "app", context: ctx, email: "me@example.com" },
          headers: { "Content-Type": "application/json", "X-Tarnwick-App": "1.2.3" },
        },
      },
    ];
    for (const c of cases) expect(prepareSend(c.text, c.email, ctx)).toEqual(c.want);
  });

  it("reads replies", () => {
    expect(parseReply("not json")).toEqual({});
    expect(parseReply("[1]")).toEqual({});
    expect(judgeReply(200, { ok: true })).toEqual({ sent: true });
    expect(judgeReply(200, { ok: false, message: "slow down" })).toEqual({ sent: false, message: "slow down" });
    expect(judgeReply(500, { ok: true })).toEqual({ sent: false, message: null });
    expect(judgeReply(200, {})).toEqual({ sent: false, message: null });
  });
});

describe("posting feedback", () => {
  const check = prepareSend(line + "\n\nHi", " a@b.c ", ctx);
  if (!check.ok) throw new Error("a message with text must be sendable");

  it("posts the message as JSON with its headers and judges the reply", async () => {
    const seen: { url: unknown; init: RequestInit | undefined }[] = [];
    const reply = (status: number, body: string) => async (url: unknown, init?: RequestInit) => {
      seen.push({ url, init });
      return new Response(body, { status });
    };
    expect(await postFeedback(check, reply(200, '{"ok":true}'))).toEqual({ sent: true });
    expect(seen[0].url).toBe(FEEDBACK_ENDPOINT);
    expect(seen[0].init?.method).toBe("POST");
    expect(seen[0].init?.headers).toEqual({ "Content-Type": "application/json", "X-Tarnwick-App": "1.2.3" });
    expect(JSON.parse(String(seen[0].init?.body))).toEqual({ body: line + "\n\nHi", source: "app", context: ctx, email: "a@b.c" });
    expect(await postFeedback(check, reply(503, '{"ok":true,"message":"later"}'))).toEqual({ sent: false, message: "later" });
    expect(await postFeedback(check, reply(200, "not json"))).toEqual({ sent: false, message: null });
  });

  it("counts a request that fails altogether as not sent", async () => {
    const refuse = () => Promise.reject(new TypeError("Failed to fetch"));
    expect(await postFeedback(check, refuse)).toEqual({ sent: false, message: null });
  });
});
