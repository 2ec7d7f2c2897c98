// The external link opener: every link the interface follows outside itself goes through the
// application's `open_external`, which opens web and mail links at once, asks before other schemes
// and refuses unsafe ones; a refusal is shown as an information notice saying why. Links in the
// editor are read here too: what a link's target names, how a path is written as a target, and
// following a link by its kind.

import { EditorSelection, type EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import type { SyntaxNode } from "@lezer/common";
import { invoke } from "../lib/ipc";
import { normalisePath } from "../lib/imageRefs";
import { resolveLenient, sectionIndexOf } from "../lib/sections";
import { livePreviewConfig } from "./live/config";
import { leave } from "./live/blocks";
import { report } from "../lib/native";
import { showNotice } from "../lib/notices";
import { translate, type TranslationKey } from "../lib/i18n";

export type OpenResult = "opened" | "refused" | "cancelled" | "failed";

const REFUSALS: Record<string, TranslationKey> = {
  scheme: "externalOpen.refusedScheme",
  path: "externalOpen.refusedPath",
  malformed: "externalOpen.refusedMalformed",
  invisible: "externalOpen.refusedInvisible",
  tooLong: "externalOpen.refusedTooLong",
};

export async function openExternal(url: string): Promise<OpenResult> {
  let outcome: unknown;
  try {
    outcome = await invoke("open_external", { url });
  } catch (e) {
    report(e, { key: "external-open" }, "open external");
    return "failed";
  }
  const o = outcome !== null && typeof outcome === "object" ? (outcome as { outcome?: unknown; reason?: unknown; scheme?: unknown }) : {};
  if (o.outcome === "opened") return "opened";
  if (o.outcome === "cancelled") return "cancelled";
  if (o.outcome === "refused") {
    const key = REFUSALS[typeof o.reason === "string" ? o.reason : "malformed"] ?? REFUSALS.malformed;
    showNotice({ kind: "info", msg: translate(key, { scheme: typeof o.scheme === "string" ? o.scheme : "" }), key: "external-open" });
    return "refused";
  }
  report(new Error("malformed answer of open_external"), { key: "external-open" }, "open external");
  return "failed";
}

// ---- link targets ----

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

export type LinkTarget =
  | { kind: "external"; url: string }
  | { kind: "anchor"; heading: string }
  /** `path` is null when a relative target has no folder to be joined to. */
  | { kind: "local"; path: string | null };

/** The percent-decoded text, or the text as written when it does not decode. */
export function decodeLinkPart(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** What a link's URL text names: a URL with a scheme, a heading of this document, or a local file. */
export function linkTarget(urlText: string, docDir: string | null): LinkTarget | null {
  const text = urlText.trim();
  if (text === "") return null;
  if (SCHEME.test(text)) return { kind: "external", url: text };
  if (text.startsWith("#")) return { kind: "anchor", heading: decodeLinkPart(text.slice(1)) };
  const hash = text.indexOf("#");
  const local = decodeLinkPart(hash < 0 ? text : text.slice(0, hash));
  if (local.includes("\0")) return { kind: "local", path: null };
  const joined = local.startsWith("/") ? local : docDir === null ? null : `${docDir}/${local}`;
  return { kind: "local", path: joined === null ? null : normalisePath(joined) };
}

// ---- writing link targets ----

const hexOf = (ch: string) =>
  Array.from(new TextEncoder().encode(ch), (b) => "%" + b.toString(16).toUpperCase().padStart(2, "0")).join("");

/**
 * A path written as a link target: blanks (any white space), parentheses, angle brackets, "%" and
 * backslashes are percent-encoded, and so is "#" unless the target is an image reference (a link's
 * target ends its path at the first "#"); opening decodes them again.
 */
export function encodeLinkPath(path: string, opts: { image?: boolean } = {}): string {
  const re = opts.image ? /[\s()<>%\\]/gu : /[\s()<>%\\#]/gu;
  return path.replace(re, hexOf);
}

/** A heading-path segment written after "#": blanks, parentheses, angle brackets and "%" encoded. */
export function encodeLinkAnchor(segment: string): string {
  return segment.replace(/[\s()<>%]/gu, hexOf);
}

/** Text for the brackets of a link: backslashes and square brackets escaped. */
export function escapeLinkText(text: string): string {
  return text.replace(/[\\[\]]/g, (c) => "\\" + c);
}

// ---- links in the text ----

function urlOf(state: EditorState, node: SyntaxNode): string | null {
  const url = node.getChild("URL");
  if (!url) return null;
  let text = state.doc.sliceString(url.from, url.to).trim();
  // A destination written in angle brackets.
  if (text.length >= 2 && text.startsWith("<") && text.endsWith(">")) text = text.slice(1, -1).trim();
  return text;
}

/** The target of an autolink or a bare URL: a mail address gets "mailto:", a bare "www." host "http://". */
function autoTarget(text: string): string {
  if (SCHEME.test(text)) return text;
  if (text.includes("@")) return "mailto:" + text;
  if (/^www\./i.test(text)) return "http://" + text;
  return text;
}

/**
 * The URL text of the link, bare URL or autolink at a position (`side` as for the syntax tree:
 * -1 looks at the character before, 1 at the one after), or null. An autolink's angle brackets do
 * not count.
 */
export function linkAt(state: EditorState, pos: number, side: -1 | 1 = 1): string | null {
  let node: SyntaxNode | null = syntaxTree(state).resolveInner(pos, side);
  for (; node; node = node.parent) {
    if (node.name === "Link") return urlOf(state, node);
    if (node.name === "Autolink") {
      const url = node.getChild("URL");
      if (!url || pos < url.from || pos > url.to) return null;
      return autoTarget(state.doc.sliceString(url.from, url.to));
    }
    if (node.name === "URL" && node.parent?.name !== "Link" && node.parent?.name !== "Image") {
      return autoTarget(state.doc.sliceString(node.from, node.to));
    }
    if (node.name === "Image" || node.name === "Paragraph" || node.name === "Document") return null;
  }
  return null;
}

/** Puts the cursor on the heading's line, scrolled to the top; false when no heading matches. */
function jumpToHeading(view: EditorView, heading: string): boolean {
  const doc = view.state.doc;
  const section = resolveLenient(sectionIndexOf(doc, () => doc.toString()), heading);
  if (!section) return false;
  const line = doc.lineAt(section.from).from;
  view.dispatch({
    selection: EditorSelection.cursor(line),
    effects: [...leave(view.state), EditorView.scrollIntoView(line, { y: "start" })],
  });
  view.focus();
  return true;
}

/**
 * Opens a link by its kind: an address with a scheme through `openExternal`, an anchor in this
 * document, a local file through the host's `openLink` (with its absolute path). Resolves when the
 * opening is done.
 */
export async function followLink(view: EditorView, urlText: string): Promise<void> {
  const cfg = view.state.facet(livePreviewConfig);
  const target = linkTarget(urlText, cfg?.docDir ?? null);
  if (!target) return;
  if (target.kind === "external") await openExternal(target.url);
  else if (target.kind === "anchor") jumpToHeading(view, target.heading);
  else if (target.path !== null) await cfg?.openLink?.(target.path);
}
