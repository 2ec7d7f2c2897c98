// Note names: the rules that turn a typed name into a file name, the checks a name must pass
// against its folder, and the names a new note is offered under.

import { translate } from "../lib/i18n";
import { opensAs } from "../lib/opensAs";

/** Whether a name ends with "." followed by at least one character other than ".". */
export function hasExtension(name: string): boolean {
  return /\.[^.]+$/.test(name);
}

/** The note name rule: trimmed, with ".md" appended unless it has an extension. */
export function noteName(typed: string): string {
  const name = typed.trim();
  return hasExtension(name) ? name : name + ".md";
}

/** The rename rule for a file: an image given a name without an extension keeps its old one. */
export function renameFileName(typed: string, oldName: string): string {
  const name = typed.trim();
  if (hasExtension(name) || opensAs(oldName) !== "image") return noteName(name);
  const dot = oldName.lastIndexOf(".");
  return dot < 0 ? name : name + oldName.slice(dot);
}

/** "." and ".." name no entry of their own. */
export function isDotName(name: string): boolean {
  return name === "." || name === "..";
}

export interface NameCheck {
  /** Creating a note: its name must not be an image's. */
  creatingNote?: boolean;
  /** Renaming: the entry's current name, left out of the comparison. */
  own?: string;
}

/** The message a name is refused with against its folder's other names, or null when it may be used. */
export function nameProblem(name: string, siblings: readonly string[], check: NameCheck = {}): string | null {
  if (check.creatingNote && opensAs(name) === "image") return translate("fileOps.nameIsImage");
  if (name.trim() === "") return translate("fileOps.nameEmpty");
  if (name.includes("/") || name.includes(":")) return translate("fileOps.nameInvalidChars");
  if (isDotName(name)) return translate("err.INVALID_NAME", { name });
  if (check.own !== undefined && name === check.own) return null;
  const lower = name.toLowerCase();
  const own = check.own?.toLowerCase();
  if (siblings.some((s) => s.toLowerCase() === lower && s.toLowerCase() !== own)) return translate("fileOps.nameExists");
  return null;
}

/** The local date as four-digit year, two-digit month and day joined by "-". */
export function dateBase(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The 100 candidate names of a new note: base.md, then "base 2.md" up to "base 100.md". */
export function noteCandidates(base: string): string[] {
  const out = [`${base}.md`];
  for (let n = 2; n <= 100; n++) out.push(`${base} ${n}.md`);
  return out;
}
