// The feedback composer's rules: the diagnostics line, the message posted to the feedback
// service and how its reply reads.

export interface FeedbackContext {
  version: string;
  os: string;
  channel: string;
  language: string;
}

export const MARKER = "Sent from Tarnwick";
export const FEEDBACK_ENDPOINT = "https://feedback.fenwold.com/submit";
export const UNKNOWN_CONTEXT: FeedbackContext = { version: "unknown", os: "unknown", channel: "unknown", language: "unknown" };

/** Reads a `feedback_context` answer; missing members read "unknown". */
export function readContext(answer: unknown): FeedbackContext {
  const a = answer !== null && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const text = (k: string) => (typeof a[k] === "string" ? (a[k] as string) : "unknown");
  return { version: text("version"), os: text("os"), channel: text("channel"), language: text("language") };
}

export function diagnosticsLine(c: FeedbackContext): string {
  return `> ${MARKER} ${c.version} · ${c.os} · ${c.channel} channel · ${c.language}`;
}

/** The composer's first text: the diagnostics line and an empty line. */
export function initialText(c: FeedbackContext): string {
  return diagnosticsLine(c) + "\n\n";
}

export function hasDiagnostics(text: string): boolean {
  return text.includes(MARKER);
}

/** Removes the first line holding the marker, a following ">" line, and then one empty line. */
export function removeDiagnostics(text: string): string {
  const lines = text.split("\n");
  const at = lines.findIndex((l) => l.includes(MARKER));
  if (at < 0) return text;
  let count = 1;
  if (at + 1 < lines.length && lines[at + 1].trimStart().startsWith(">")) count++;
  if (at + count < lines.length && lines[at + count] === "") count++;
  lines.splice(at, count);
  return lines.join("\n");
}

/** What ticking or unticking the diagnostics box makes of the text. */
export function toggleDiagnostics(text: string, c: FeedbackContext): string {
  return hasDiagnostics(text) ? removeDiagnostics(text) : diagnosticsLine(c) + "\n\n" + text;
}

export type SendCheck = { ok: true; message: FeedbackMessage; headers: Record<string, string> } | { ok: false; reason: "emptyBody" };

export interface FeedbackMessage {
  body: string;
  source: "app";
  context: FeedbackContext | null;
  email?: string;
}

/** The request for Send, or why nothing is sent. */
export function prepareSend(text: string, email: string, c: FeedbackContext): SendCheck {
  if (removeDiagnostics(text).trim() === "") return { ok: false, reason: "emptyBody" };
  const withContext = hasDiagnostics(text);
  const message: FeedbackMessage = { body: text.trim(), source: "app", context: withContext ? c : null };
  const mail = email.trim();
  if (mail !== "") message.email = mail;
  return {
    ok: true,
    message,
    headers: { "Content-Type": "application/json", "X-Tarnwick-App": withContext ? c.version : "app" },
  };
}

/** A reply's body as JSON; anything unreadable is {}. */
export function parseReply(text: string): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export type ReplyVerdict = { sent: true } | { sent: false; message: string | null };

export function judgeReply(status: number, body: Record<string, unknown>): ReplyVerdict {
  if (status >= 200 && status <= 299 && body.ok === true) return { sent: true };
  return { sent: false, message: typeof body.message === "string" && body.message !== "" ? body.message : null };
}

/** Posts a checked message to the feedback service; a request that fails altogether is not sent. */
export async function postFeedback(
  send: Extract<SendCheck, { ok: true }>,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
): Promise<ReplyVerdict> {
  let reply: Response;
  try {
    reply = await fetchImpl(FEEDBACK_ENDPOINT, { method: "POST", headers: send.headers, body: JSON.stringify(send.message) });
  } catch {
    return { sent: false, message: null };
  }
  let text = "";
  try {
    text = await reply.text();
  } catch {
    text = "";
  }
  return judgeReply(reply.status, parseReply(text));
}
