// The feedback composer: a note written in a standalone editor, an optional diagnostics line, an
// optional e-mail address, and Send. Nothing is sent until Send; only the text shown is sent.

import { useEffect, useRef, useState } from "react";
import { EditorSelection } from "@codemirror/state";
import { EditorHost } from "../editor/EditorHost";
import type { EditorHandle } from "../editor/handle";
import { call } from "../lib/native";
import { pushLayer } from "../lib/layers";
import { translate } from "../lib/i18n";
import {
  hasDiagnostics,
  initialText,
  postFeedback,
  prepareSend,
  readContext,
  toggleDiagnostics,
  type FeedbackContext,
} from "./feedback";

type Phase = "editing" | "sending" | "sent";

export default function FeedbackComposer({ onClose }: { onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const editor = useRef<EditorHandle | null>(null);
  const text = useRef("");
  const [context, setContext] = useState<FeedbackContext | null>(null);
  const [withDiagnostics, setWithDiagnostics] = useState(true);
  const [email, setEmail] = useState("");
  const [phase, setPhase] = useState<Phase>("editing");
  const [error, setError] = useState<string | null>(null);
  const [sentWithEmail, setSentWithEmail] = useState(false);
  // How many sends have had their answer (shown on the dialog for tests to wait on).
  const [answered, setAnswered] = useState(0);

  useEffect(() => {
    const remove = pushLayer({ modal: true, dismiss: () => close.current(), element: dialog.current });
    let live = true;
    void call<unknown>("feedback_context", undefined, { onError: "log" }, null).then((answer) => {
      if (!live) return;
      const c = readContext(answer);
      text.current = initialText(c);
      setWithDiagnostics(true);
      setContext(c);
    });
    return () => {
      live = false;
      remove();
    };
  }, []);

  const toggle = () => {
    const view = editor.current?.view;
    if (!view || context === null) return;
    const next = toggleDiagnostics(view.state.doc.toString(), context);
    view.dispatch({
      changes: { from: 0, to: view.state.doc.length, insert: next },
      selection: EditorSelection.cursor(next.length),
      userEvent: "input",
    });
    view.focus();
  };

  const send = async () => {
    if (context === null || phase !== "editing") return;
    const check = prepareSend(text.current, email, context);
    if (!check.ok) {
      setError(translate("feedback.emptyBody"));
      return;
    }
    setError(null);
    setPhase("sending");
    const verdict = await postFeedback(check);
    setAnswered((n) => n + 1);
    if (verdict.sent) {
      setSentWithEmail(check.message.email !== undefined);
      setPhase("sent");
      return;
    }
    setError(verdict.message ?? translate("feedback.errorNetwork"));
    setPhase("editing");
  };

  const contextText = context ? [context.version, context.os, context.channel, context.language].join(" · ") : "";

  return (
    <div
      className="tw-feedback-scrim fixed inset-0 z-[800] flex items-start justify-center bg-black/30 pt-[8vh]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={translate("feedback.title")}
        data-answered={answered}
        className="tw-feedback flex max-h-[84%] w-[680px] max-w-[92%] flex-col gap-3 rounded-lg border border-neutral-200 bg-white p-4 text-sm shadow-xl dark:border-neutral-700 dark:bg-neutral-800"
      >
        <div className="flex items-center justify-between">
          <h2 className="text-base font-semibold">{translate("feedback.title")}</h2>
          <button
            type="button"
            className="tw-feedback-close rounded px-2 py-0.5 hover:bg-neutral-100 dark:hover:bg-neutral-700"
            aria-label={translate("feedback.close")}
            onClick={onClose}
          >
            ×
          </button>
        </div>
        {phase === "sent" ? (
          <div className="flex flex-col gap-3">
            <p className="tw-feedback-sent">{translate(sentWithEmail ? "feedback.sentWithEmail" : "feedback.sent")}</p>
            <div className="flex justify-end">
              <button type="button" className="tw-feedback-done rounded bg-blue-600 px-3 py-1 text-white hover:bg-blue-700" onClick={onClose}>
                {translate("feedback.close")}
              </button>
            </div>
          </div>
        ) : (
          <>
            <p className="text-neutral-500 dark:text-neutral-400">{translate("feedback.hint")}</p>
            <div className="tw-feedback-editor min-h-[13rem] flex-1 overflow-auto rounded border border-neutral-200 dark:border-neutral-700">
              {context !== null && (
                <EditorHost
                  standalone
                  initialDoc={text.current}
                  docVersion={0}
                  mode="live"
                  docPath={null}
                  initialCursor="end"
                  onChange={(t) => {
                    text.current = t.toString();
                    setWithDiagnostics(hasDiagnostics(text.current));
                  }}
                  onReady={(h) => {
                    editor.current = h;
                    h.view.dispatch({ selection: EditorSelection.cursor(h.view.state.doc.length) });
                    h.view.focus();
                  }}
                />
              )}
            </div>
            {context !== null && (
              <label className="tw-feedback-diagnostics flex items-start gap-2">
                <input type="checkbox" checked={withDiagnostics} onChange={toggle} />
                <span>
                  {translate("feedback.diagnosticsHint")} — {contextText}
                  {!withDiagnostics && <> {translate("feedback.diagnosticsOff")}</>}
                </span>
              </label>
            )}
            <label className="flex flex-col gap-1">
              <span>{translate("feedback.emailLabel")}</span>
              <input
                type="email"
                className="tw-feedback-email rounded border border-neutral-300 bg-transparent px-2 py-1 dark:border-neutral-600"
                placeholder={translate("feedback.emailPlaceholder")}
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
            </label>
            <div className="flex items-center justify-end gap-3">
              {error !== null && (
                <span className="tw-feedback-error text-red-600 dark:text-red-400" role="alert">
                  {error}
                </span>
              )}
              <button
                type="button"
                className="tw-feedback-send rounded bg-blue-600 px-3 py-1 text-white hover:bg-blue-700 disabled:opacity-60"
                disabled={phase === "sending" || context === null}
                onClick={() => void send()}
              >
                {translate(phase === "sending" ? "feedback.sending" : "feedback.send")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
