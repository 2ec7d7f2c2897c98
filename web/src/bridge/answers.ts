// Answers to the native side's bridge requests. The native side asks ("tw:bridge-request" with a
// token, a kind, a payload and the moment it stops waiting) and blocks a socket client until the
// answer comes back through `bridge_response`. Sections of the active document are answered
// against its live buffer, so an agent reads and writes what the user sees, saved or not.

import { invoke, listen } from "../lib/ipc";
import { call, handle } from "../lib/native";
import { agentCommandIds, runAgentCommand } from "../lib/commands";
import {
  planSectionWrite,
  readSection,
  readSectionIn,
  sectionAt,
  sectionIndexOf,
  isEngineError,
  type EngineError,
} from "../lib/sections";
import { activeEditor, type EditorHandle } from "../editor/handle";
import { applyAgentChange } from "../editor/agentEdits";
import type { Workspace } from "../workspace/workspaceStore";
import { clearGlow, flashLine, glowLines } from "./visuals";
import { recordTerminalActivity } from "./activity";

export const BRIDGE_EVENT = "tw:bridge-request";
export const SELECTION_LIMIT = 2000;
/**
 * A request that changes something (a write, a command) is dropped when less than this is left
 * before the native side's deadline: the answer still has to travel back, and a change that lands
 * after the native side gave up would contradict the time-out its client was told.
 */
export const CHANGE_MARGIN_MS = 100;

export interface BridgeRequest {
  token: number;
  kind: string;
  payload: unknown;
  /** Milliseconds since the epoch after which the native side no longer waits. */
  deadline?: number;
}

export interface BridgeDeps {
  ws: Workspace;
  /** The main editor, if one is open. */
  editor?: () => EditorHandle | null;
  now?: () => number;
}

type Json = Record<string, unknown>;

function obj(v: unknown): Json {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {};
}

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** The editor showing the active document, or null (none open, or it shows another text). */
function liveEditor(deps: BridgeDeps): EditorHandle | null {
  const path = deps.ws.docs.state.path;
  const h = (deps.editor ?? activeEditor)();
  if (!h || path === null) return null;
  return h.docPath() === path ? h : null;
}

function engineFailure(e: EngineError): Json {
  return { ok: false, error: { code: e.code, params: e.params } };
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** The context object, keys in their wire order; absent keys do not apply. */
export function contextAnswer(deps: BridgeDeps): Json {
  const s = deps.ws.state;
  const out: Json = {
    folder: s.entered ? s.home.root : null,
    tabs: (s.entered ? s.tabs : []).map((t) => {
      const entry: Json = { path: t.path, mode: t.mode };
      if (t.session) entry.session = t.session.source ?? "cli";
      return entry;
    }),
    active: deps.ws.docs.state.path,
    availableCommands: agentCommandIds(),
  };
  const h = liveEditor(deps);
  if (h) {
    const view = h.view;
    const sel = view.state.selection.main;
    if (!sel.empty) out.selection = view.state.sliceDoc(sel.from, sel.to).slice(0, SELECTION_LIMIT);
    const anchor = visibleAnchor(h);
    if (anchor !== null) out.visibleHeading = anchor;
  }
  return out;
}

/** The anchor of the section at the top of the editor's visible area, or null. */
function visibleAnchor(h: EditorHandle): string | null {
  const view = h.view;
  const top = view.scrollDOM.getBoundingClientRect().top - view.documentTop;
  const block = view.lineBlockAtHeight(Math.max(0, top));
  const doc = view.state.doc;
  const section = sectionAt(
    sectionIndexOf(doc, () => doc.toString()),
    block.from,
  );
  return section?.anchor ?? null;
}

function readAnswer(payload: Json, deps: BridgeDeps): Json {
  const path = str(payload.path);
  const docs = deps.ws.docs;
  if (path === null || path !== docs.state.path) return { notActive: true };
  const h = liveEditor(deps);
  const heading = str(payload.heading);
  // The live buffer is read through the editor's index of its current state (one per edit, shared
  // with the outline), and only the answered slice becomes a string.
  let result;
  if (h) {
    const doc = h.view.state.doc;
    result = readSectionIn(
      sectionIndexOf(doc, () => doc.toString()),
      (from, to) => doc.sliceString(from, to),
      heading,
    );
  } else {
    result = readSection(docs.state.currentContent, heading);
  }
  if (isEngineError(result)) return engineFailure(result);
  if (heading !== null && h && "range" in result) glowLines(h.view, result.range.fromLine, result.range.toLine);
  if (typeof payload.terminal === "number") {
    recordTerminalActivity(payload.terminal, { place: heading ?? baseName(path), path, at: (deps.now ?? Date.now)() });
  }
  return { ok: true, data: result };
}

function writeAnswer(payload: Json, deps: BridgeDeps): Json {
  const path = str(payload.path);
  const docs = deps.ws.docs;
  if (path === null || path !== docs.state.path) return { notActive: true };
  const h = liveEditor(deps);
  const doc = h?.view.state.doc;
  const text = doc ? doc.toString() : docs.state.currentContent;
  // Planned and applied in this one synchronous step: no keystroke can come between the hash check
  // and the change.
  const plan = planSectionWrite(
    text,
    {
      heading: str(payload.heading),
      operation: str(payload.operation) ?? "",
      content: str(payload.content) ?? "",
      baseHash: str(payload.baseHash),
    },
    doc ? sectionIndexOf(doc, () => text) : undefined,
  );
  if (isEngineError(plan)) return engineFailure(plan);
  if (h) {
    applyAgentChange(h.view, plan.plan);
    clearGlow();
    flashLine(h.view, plan.plan.from);
  } else {
    docs.onEdit(plan.newText);
  }
  const data: Json = { applied: true };
  if (plan.newBaseHash !== undefined) data.baseHash = plan.newBaseHash;
  return { ok: true, data };
}

/**
 * The answer to one request, or undefined when none is to be sent (a kind this side does not
 * know, or a change requested too late to be answered in time).
 */
export function answerFor(req: BridgeRequest, deps: BridgeDeps): unknown {
  const payload = obj(req.payload);
  const now = (deps.now ?? Date.now)();
  const late = typeof req.deadline === "number" && now >= req.deadline - CHANGE_MARGIN_MS;
  switch (req.kind) {
    case "context":
      return contextAnswer(deps);
    case "execute":
      if (late) return undefined;
      return { ran: runAgentCommand(str(payload.id) ?? "") };
    case "read_section":
      return readAnswer(payload, deps);
    case "write_section":
      if (late) return undefined;
      return writeAnswer(payload, deps);
    default:
      return undefined;
  }
}

/** Answers one "tw:bridge-request" event; a failure while answering sends nothing. */
export function answerBridgeRequest(event: unknown, deps: BridgeDeps): void {
  const e = obj(event);
  if (typeof e.token !== "number" || typeof e.kind !== "string") return;
  const req: BridgeRequest = { token: e.token, kind: e.kind, payload: e.payload ?? null };
  if (typeof e.deadline === "number") req.deadline = e.deadline;
  let data: unknown;
  try {
    data = answerFor(req, deps);
  } catch (err) {
    console.error("[twick] bridge request:", err);
    return;
  }
  if (data === undefined) return;
  void invoke("bridge_response", { token: req.token, data }).catch((err) => console.error("[twick] bridge_response:", err));
}

/**
 * Listens to bridge requests for the window's life; returns the clean-up. Once the listener is in
 * place the native side is told (`bridge_ready`): until then it holds the requests that arrive
 * while this page loads instead of sending them to a page that could not hear them.
 */
export function listenBridgeRequests(deps: BridgeDeps): () => void {
  let stop: (() => void) | undefined;
  let done = false;
  void handle(() => listen(BRIDGE_EVENT, (p) => answerBridgeRequest(p, deps)), { onError: "log" }, "listen bridge requests").then(
    (u) => {
      if (done) {
        u?.();
        return;
      }
      stop = u;
      if (u) void call("bridge_ready", {}, { onError: "log" });
    },
  );
  return () => {
    done = true;
    stop?.();
  };
}
