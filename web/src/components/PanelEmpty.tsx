// The empty state of a panel, adapting to the panel's height.

import { useContext, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { emptyLayout, type EmptyTier } from "../lib/panelEmpty";
import { runCommand, type CommandContext } from "../lib/commands";
import { pushLayer } from "../lib/layers";
import { tipAttributes } from "../lib/tooltips";
import { PanelHostContext } from "./panelHost";
import CommandLink from "./CommandLink";

export interface EmptyCommand {
  id: string;
  ctx?: CommandContext;
}

export interface EmptyHint {
  text: string;
  title?: string;
  command?: EmptyCommand;
  keepEnd?: boolean;
}

export interface EmptyChoice {
  key: string;
  label: string;
  startLabel?: string;
  icon?: ReactNode;
  tag?: string;
  note?: string;
  shortNote?: string;
  command: EmptyCommand;
  disabled?: boolean;
}

export interface PanelEmptyProps {
  title: string;
  hint?: EmptyHint | ((tier: EmptyTier) => EmptyHint | null);
  action?: { label: string; icon?: ReactNode; command: EmptyCommand; disabled?: boolean };
  choices?: EmptyChoice[];
  choicesLabel?: string;
  secondary?: ReactNode | ((tier: EmptyTier) => ReactNode);
}

function scrollParent(el: HTMLElement): HTMLElement {
  let p = el.parentElement;
  while (p) {
    const oy = getComputedStyle(p).overflowY;
    if (oy === "auto" || oy === "scroll") return p;
    p = p.parentElement;
  }
  return el;
}

const run = (c: EmptyCommand, source: "ui" = "ui") => runCommand(c.id, c.ctx ?? {}, { source });

function SplitButton({ choices }: { choices: EmptyChoice[] }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const pop = pushLayer({ modal: false, dismiss: () => setOpen(false), element: ref.current });
    // A pop-up menu closes on a press outside it, on scrolling, on resizing and when the window
    // loses focus.
    const outside = (e: Event) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const close = () => setOpen(false);
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
      pop();
    };
  }, [open]);
  const first = choices.find((c) => !c.disabled) ?? choices[0];
  return (
    <div ref={ref} className="relative inline-flex">
      <button
        type="button"
        className="tw-split-main inline-flex items-center gap-1 rounded-l border px-2 py-1 text-sm"
        disabled={first.disabled}
        onClick={() => run(first.command)}
      >
        {first.icon}
        <span>{first.startLabel ?? first.label}</span>
        {first.shortNote && <span className="text-xs text-neutral-500">{first.shortNote}</span>}
      </button>
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        className="tw-split-arrow rounded-r border border-l-0 px-1 text-sm"
        onClick={() => setOpen((o) => !o)}
      >
        ▾
      </button>
      {open && (
        <div role="menu" className="absolute left-0 top-full z-[900] mt-1 min-w-full rounded border bg-white py-1 shadow dark:bg-neutral-800">
          {choices.map((c) => (
            <button
              key={c.key}
              role="menuitem"
              type="button"
              disabled={c.disabled}
              className="flex w-full items-center gap-2 px-2 py-1 text-left text-sm hover:bg-neutral-100 dark:hover:bg-neutral-700"
              onClick={() => {
                setOpen(false);
                run(c.command, "ui");
              }}
            >
              {c.icon}
              <span className="flex-1">{c.label}</span>
              <span className="text-xs text-neutral-500">{c.shortNote ?? c.tag}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export default function PanelEmpty({ title, hint, action, choices = [], choicesLabel, secondary }: PanelEmptyProps) {
  const host = useContext(PanelHostContext);
  const ref = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(Infinity);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const target = scrollParent(el);
    const measure = () => setHeight(target.clientHeight);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(target);
    return () => ro.disconnect();
  }, []);

  const tierOf = emptyLayout(height, { choices: choices.length, hint: !!hint, secondary: secondary !== undefined }).tier;
  const h = typeof hint === "function" ? hint(tierOf) : hint;
  const sec = typeof secondary === "function" ? secondary(tierOf) : secondary;
  const layout = emptyLayout(height, { choices: choices.length, hint: !!h, secondary: sec !== undefined && sec !== null });
  const full = layout.tier === "full";

  return (
    <div
      ref={ref}
      data-tier={layout.tier}
      className={`tw-panel-empty flex flex-col items-center text-center text-sm ${full ? "px-4 py-6" : "px-3 py-2"}`}
    >
      {layout.icon && host?.icon && <div className="tw-panel-empty-icon mb-2 h-6 w-6 text-neutral-400">{host.icon}</div>}
      {layout.title && <div className="tw-panel-empty-title font-medium">{title}</div>}
      {layout.hint && h && (
        // With keepEnd the line is laid out from the right, so a long path loses its start, not its
        // end; the text itself stays left-to-right.
        <div className="tw-panel-empty-hint mt-1 w-full max-w-full truncate text-neutral-500" dir={h.keepEnd ? "rtl" : undefined}>
          {h.command ? (
            <CommandLink command={h.command.id} ctx={h.command.ctx} title={h.title} className="truncate">
              <span dir="ltr">{h.text}</span>
            </CommandLink>
          ) : (
            <span dir="ltr" {...(h.title ? tipAttributes(h.title) : {})}>
              {h.text}
            </span>
          )}
        </div>
      )}
      {action && (
        <button
          type="button"
          disabled={action.disabled}
          onClick={() => run(action.command)}
          className="tw-panel-empty-action mt-2 inline-flex items-center gap-1 rounded border px-2 py-1 text-xs disabled:opacity-40"
        >
          {action.icon}
          {action.label}
        </button>
      )}
      {choices.length > 0 && layout.tier !== "minimal" && (
        <div className="mt-2 w-full">
          {full && choicesLabel && <div className="mb-1 text-xs text-neutral-500">{choicesLabel}</div>}
          <div className="tw-panel-empty-choices flex flex-col divide-y rounded border">
            {choices.map((c) => (
              <button
                key={c.key}
                type="button"
                disabled={c.disabled}
                onClick={() => run(c.command)}
                className="flex items-center gap-2 px-2 py-1.5 text-left disabled:opacity-40"
              >
                {c.icon}
                <span className="flex flex-1 flex-col">
                  <span>{c.label}</span>
                  {full && c.note && <span className="text-xs text-neutral-500">{c.note}</span>}
                </span>
                {c.tag && <span className="rounded bg-neutral-200 px-1 text-xs dark:bg-neutral-700">{c.tag}</span>}
                {!full && c.shortNote && <span className="text-xs text-neutral-500">{c.shortNote}</span>}
              </button>
            ))}
          </div>
        </div>
      )}
      {choices.length > 0 && layout.tier === "minimal" && (
        <div className="mt-1">
          <SplitButton choices={choices} />
        </div>
      )}
      {layout.secondary && sec && <div className="tw-panel-empty-secondary mt-2 text-xs text-neutral-500">{sec}</div>}
    </div>
  );
}
