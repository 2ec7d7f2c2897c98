// The name field of the file tree and the tab bar: focused with the name selected up to its last
// ".", Enter submits once (not while an input method composes), Escape or leaving it cancels; a
// refused name or a failed submit shows its message under the field until the next keystroke.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../lib/native";

export interface InlineNameInputProps {
  initial: string;
  /** The message a name is refused with, or null. */
  validate: (name: string) => string | null;
  /** Does the work; a failure's text is shown and the field stays open. */
  submit: (name: string) => Promise<unknown>;
  onClose: () => void;
  variant: "tree" | "tab";
  indentPx?: number;
}

/** The end of the part of a name that is selected at first: up to its last ".", or all of it. */
export function selectionEnd(name: string): number {
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name.length : dot;
}

export function InlineNameInput({ initial, validate, submit, onClose, variant, indentPx = 0 }: InlineNameInputProps) {
  const input = useRef<HTMLInputElement>(null);
  const [value, setValue] = useState(initial);
  const [message, setMessage] = useState<string | null>(null);
  const busy = useRef(false);
  const closed = useRef(false);
  const close = () => {
    if (closed.current) return;
    closed.current = true;
    onClose();
  };

  useEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(0, selectionEnd(initial));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const trySubmit = async () => {
    if (busy.current) return;
    const name = value.trim();
    const problem = validate(name);
    if (problem !== null) {
      setMessage(problem);
      return;
    }
    busy.current = true;
    try {
      await submit(name);
      close();
    } catch (e) {
      setMessage(errorText(e));
      input.current?.focus();
    } finally {
      busy.current = false;
    }
  };

  return (
    <div
      className={`tw-name-field ${variant === "tab" ? "w-32" : "w-full"}`}
      style={variant === "tree" ? { paddingLeft: indentPx } : undefined}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
    >
      <input
        ref={input}
        value={value}
        aria-invalid={message !== null}
        spellCheck={false}
        className={`w-full rounded border bg-white px-1 text-sm outline-none dark:bg-neutral-900 ${
          message !== null ? "border-red-500 text-red-600" : "border-blue-500"
        }`}
        onChange={(e) => {
          setValue(e.target.value);
          setMessage(null);
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void trySubmit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
        onBlur={() => {
          if (!busy.current) close();
        }}
      />
      {message !== null && (
        <div role="alert" className="tw-name-message mt-0.5 text-xs text-red-600">
          {message}
        </div>
      )}
    </div>
  );
}
