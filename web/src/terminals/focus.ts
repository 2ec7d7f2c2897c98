// Which terminal session holds the keyboard focus: the one whose view's host (an ancestor of the
// focused element) carries "data-tw-terminal-session".

export const SESSION_ATTRIBUTE = "data-tw-terminal-session";

export function focusedTerminalSession(): number | null {
  if (typeof document === "undefined") return null;
  const el = document.activeElement;
  const host = el && typeof el.closest === "function" ? el.closest(`[${SESSION_ATTRIBUTE}]`) : null;
  if (!host) return null;
  const id = Number(host.getAttribute(SESSION_ATTRIBUTE));
  return Number.isInteger(id) ? id : null;
}
