// The property list of a front-matter block: one property per "key: value" line, read from the
// lines between the fences, and the writing of keys and values back into those lines. Values are
// shown decoded (the escapes of double quotes, the doubled quote of single quotes) and written
// encoded, so that what the user typed is what a YAML reader reads back.

import type { Text } from "@codemirror/state";
import { frontMatterOf, type FrontMatter } from "../../lib/sections";

/** Only the first lines of a document are examined for the properties view. */
export const VIEW_LINES = 100;

export type Quote = "double" | "single" | "none";

export interface Property {
  key: string;
  keyFrom: number;
  keyTo: number;
  /** Editable values: the decoded value; read-only ones: the raw source from the value's start to the end of its last line. */
  value: string;
  /** The value's source (between the quotes for a quoted value). */
  valueFrom: number;
  valueTo: number;
  quote: Quote;
  editable: boolean;
  /** From the start of the property's first line to the end of its last line. */
  from: number;
  to: number;
}

export interface Properties {
  frontMatter: FrontMatter;
  /** The start of the closing fence line. */
  closeFrom: number;
  props: Property[];
}

/** The front matter within the first `VIEW_LINES` lines of a document (the view's rule). */
export function viewFrontMatter(doc: Text): FrontMatter | null {
  if (doc.length < 4 || doc.sliceString(0, 3) !== "---") return null;
  // One line more than the limit, so that the offset after the closing line is right.
  const last = doc.line(Math.min(doc.lines, VIEW_LINES + 1));
  return frontMatterOf(doc.sliceString(0, Math.min(doc.length, last.to + 1)), VIEW_LINES);
}

/** The front matter of the whole document, whatever its length (presence tests of the commands). */
export function documentFrontMatter(doc: Text): FrontMatter | null {
  if (doc.length < 4 || doc.sliceString(0, 3) !== "---") return null;
  return frontMatterOf(doc.toString());
}

// A key: a first character other than white space and the YAML indicators, then no ":"; or "-"
// followed by a character other than white space and ":".
const KEY = /^(?:[^\s#\-?:,[\]{}&*!|>'"%@`][^:]*|-[^\s:][^:]*)/;
const READ_ONLY_START = /^[|>&*!{]/;
/** Characters no plain or single-quoted scalar may hold, and no one-line field can show. */
const SPECIAL = /[\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029\ufeff\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const LINE_BREAK = /[\n\r]/;

const isBlank = (c: string | undefined) => c === " " || c === "\t";

/** The end of a quoted value starting at `open` (the index of the closing quote), or -1. */
function closingQuote(s: string, open: number): number {
  const q = s[open];
  for (let i = open + 1; i < s.length; i++) {
    const c = s[i];
    if (q === '"' && c === "\\") i++;
    else if (c === q) {
      if (q === "'" && s[i + 1] === "'") i++;
      else return i;
    }
  }
  return -1;
}

const SIMPLE_ESCAPES: Record<string, string> = {
  "0": "\0",
  a: "\x07",
  b: "\b",
  t: "\t",
  "\t": "\t",
  n: "\n",
  v: "\v",
  f: "\f",
  r: "\r",
  e: "\x1b",
  " ": " ",
  '"': '"',
  "/": "/",
  "\\": "\\",
  N: "\u0085",
  _: "\u00a0",
  L: "\u2028",
  P: "\u2029",
};
const HEX_ESCAPES: Record<string, number> = { x: 2, u: 4, U: 8 };

/** The text a double-quoted YAML scalar (one line, without its quotes) stands for, or null when an escape is invalid. */
export function decodeDouble(raw: string): string | null {
  let out = "";
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c !== "\\") {
      out += c;
      continue;
    }
    const e = raw[++i];
    if (e === undefined) return null;
    if (e in SIMPLE_ESCAPES) {
      out += SIMPLE_ESCAPES[e];
      continue;
    }
    const n = HEX_ESCAPES[e];
    if (!n) return null;
    const hex = raw.slice(i + 1, i + 1 + n);
    if (hex.length !== n || !/^[0-9a-fA-F]+$/.test(hex)) return null;
    const cp = parseInt(hex, 16);
    if (cp > 0x10ffff) return null;
    out += String.fromCodePoint(cp);
    i += n;
  }
  return out;
}

/** The text a single-quoted YAML scalar (without its quotes) stands for. */
export function decodeSingle(raw: string): string {
  return raw.replace(/''/g, "'");
}

/** A value written inside double quotes: backslashes and double quotes escaped, special characters as escapes. */
export function encodeDouble(v: string): string {
  let out = "";
  for (const ch of v) {
    if (ch === "\\") out += "\\\\";
    else if (ch === '"') out += '\\"';
    else if (SPECIAL.test(ch)) {
      const cp = ch.codePointAt(0)!;
      out += cp <= 0xff ? `\\x${cp.toString(16).padStart(2, "0")}` : `\\u${cp.toString(16).padStart(4, "0")}`;
    } else out += ch;
  }
  return out;
}

/** A value written inside single quotes: each single quote doubled. */
export function encodeSingle(v: string): string {
  return v.replace(/'/g, "''");
}

/**
 * Whether an unquoted value must be quoted to read back as written: leading or trailing blanks, a
 * YAML indicator first, ": " or a blank before "#" (tabs count as blanks), a ":" at the end, or a
 * character a plain scalar cannot hold. Empty values and bracketed lists stay as they are.
 */
export function needsQuoting(v: string): boolean {
  if (v === "" || (v.startsWith("[") && v.endsWith("]"))) return false;
  if (isBlank(v[0]) || isBlank(v[v.length - 1])) return true;
  if (/^[-?:,[\]{}#&*!|>'"%@`]/.test(v)) return true;
  if (/:[ \t]|[ \t]#/.test(v) || v.endsWith(":")) return true;
  return SPECIAL.test(v);
}

/** The source of a value as written with a quote style (an unquoted one is double-quoted when it needs it). */
export function encodeValue(v: string, quote: Quote): { text: string; quote: Quote } {
  if (quote === "single" && !SPECIAL.test(v)) return { text: `'${encodeSingle(v)}'`, quote };
  if (quote === "none" && !needsQuoting(v)) return { text: v, quote };
  return { text: `"${encodeDouble(v)}"`, quote: "double" };
}

/**
 * A typed key as it is written: every ":" followed by a blank or the end becomes "-", then the text
 * is trimmed. Null when the result would not read back as a key (empty, a YAML indicator first, a
 * comment inside, a special character).
 */
export function normaliseKey(typed: string): string | null {
  const k = typed.replace(/:(?=[ \t]|$)/g, "-").trim();
  if (k === "" || SPECIAL.test(k) || /[ \t]#/.test(k)) return null;
  // "---" or "..." and a blank at a line's start mark a YAML document's start or end, never a key.
  if (/^(?:---|\.\.\.)[ \t]/.test(k)) return null;
  const m = KEY.exec(k);
  return m && m[0] === k ? k : null;
}

/** The property list of a front matter in a text (offsets into that text), or null when a line does not parse. */
export function parseProperties(text: string, fm: FrontMatter): Properties | null {
  const openEnd = text.indexOf("\n");
  const closeFrom = text.lastIndexOf("\n", fm.to - 1) + 1;
  const props: Property[] = [];
  if (closeFrom <= openEnd) return { frontMatter: fm, closeFrom, props };
  let start = openEnd + 1;
  while (start < closeFrom) {
    let end = text.indexOf("\n", start);
    if (end < 0 || end > closeFrom) end = closeFrom;
    const line = text.slice(start, end);
    const p = parseLine(text, line, start, props[props.length - 1]);
    if (p === false) return null;
    if (p) props.push(p);
    start = end + 1;
  }
  return { frontMatter: fm, closeFrom, props };
}

/** One line: a new property, null for a skipped or continuation line, false when it does not parse. */
function parseLine(text: string, line: string, at: number, prev: Property | undefined): Property | null | false {
  const trimmed = line.replace(/^[ \t]+/, "");
  if (trimmed === "" || trimmed.startsWith("#")) return null;
  if (isBlank(line[0])) {
    if (!prev) return false;
    prev.editable = false;
    prev.to = at + line.length;
    prev.value = rawSource(text, prev);
    return null;
  }
  const m = KEY.exec(line);
  if (!m) return false;
  const key = m[0].replace(/[ \t]+$/, "");
  const colon = m[0].length;
  if (line[colon] !== ":" || !(colon + 1 === line.length || isBlank(line[colon + 1]))) return false;
  let vStart = colon + 1;
  while (isBlank(line[vStart])) vStart++;
  const base = { key, keyFrom: at, keyTo: at + key.length, from: at, to: at + line.length };
  const rest = line.slice(vStart);
  if (rest === "") return { ...base, value: "", valueFrom: at + line.length, valueTo: at + line.length, quote: "none", editable: true };
  if (READ_ONLY_START.test(rest)) {
    const raw = rest.replace(/[ \t]+$/, "");
    return { ...base, value: raw, valueFrom: at + vStart, valueTo: at + vStart + raw.length, quote: "none", editable: false };
  }
  if (rest[0] === '"' || rest[0] === "'") {
    const close = closingQuote(rest, 0);
    if (close < 0) return false;
    const after = rest.slice(close + 1);
    if (!/^(?:[ \t]*|[ \t]+#.*)$/.test(after)) return false;
    const raw = rest.slice(1, close);
    const quote: Quote = rest[0] === '"' ? "double" : "single";
    const decoded = quote === "double" ? decodeDouble(raw) : decodeSingle(raw);
    const valueFrom = at + vStart + 1;
    const prop: Property = { ...base, value: decoded ?? raw, valueFrom, valueTo: valueFrom + raw.length, quote, editable: true };
    // What a one-line field cannot show stays read-only, shown as source.
    if (decoded === null || LINE_BREAK.test(decoded)) {
      prop.editable = false;
      prop.value = rawSource(text, prop);
    }
    return prop;
  }
  // Only a comment: an empty value, written before the comment.
  if (rest[0] === "#") return { ...base, value: "", valueFrom: at + vStart, valueTo: at + vStart, quote: "none", editable: true };
  const hash = /[ \t]#/.exec(rest);
  const value = (hash ? rest.slice(0, hash.index) : rest).replace(/[ \t]+$/, "");
  return { ...base, value, valueFrom: at + vStart, valueTo: at + vStart + value.length, quote: "none", editable: true };
}

/** The raw source of a read-only value: from the value's start (its quote included) to the end of its last line. */
function rawSource(text: string, p: Property): string {
  return text.slice(p.quote === "none" ? p.valueFrom : p.valueFrom - 1, p.to).replace(/[ \t]+$/, "");
}

/** The properties of a text, or null (no front matter in its first lines, or one that does not parse). */
export function propertiesOf(text: string, fm: FrontMatter | null = frontMatterOf(text, VIEW_LINES)): Properties | null {
  return fm ? parseProperties(text, fm) : null;
}

export interface Change {
  from: number;
  to: number;
  insert: string;
}

/** The smallest change that turns `old` (at `from`) into `text`. */
function minimalChange(from: number, old: string, text: string): Change | null {
  if (old === text) return null;
  let a = 0;
  const min = Math.min(old.length, text.length);
  while (a < min && old[a] === text[a]) a++;
  let b = 0;
  while (b < min - a && old[old.length - 1 - b] === text[text.length - 1 - b]) b++;
  return { from: from + a, to: from + old.length - b, insert: text.slice(a, text.length - b) };
}

/**
 * Writing a typed value into a property's line: nothing when it is read-only or unchanged (its
 * source stays as it was, quotes and escapes included); otherwise the value encoded in a quote
 * style (by default its own; a field passes the style the value had when it opened, so that a value
 * quoted only while a blank ends it becomes plain again), double quotes when an unquoted value
 * needs them, and a blank after a bare ":".
 */
export function valueChange(text: string, p: Property, typed: string, style: Quote = p.quote): Change | null {
  if (!p.editable || typed === p.value) return null;
  const from = p.quote === "none" ? p.valueFrom : p.valueFrom - 1;
  const to = p.quote === "none" ? p.valueTo : p.valueTo + 1;
  let insert = encodeValue(typed, style).text;
  if (from === to && insert !== "" && text[from - 1] === ":") insert = " " + insert;
  // A comment right after the value keeps its blank.
  if (insert !== "" && text[to] === "#") insert += " ";
  return minimalChange(from, text.slice(from, to), insert);
}

/** Writing a typed key: nothing when it is empty, unchanged or would not read back as a key. */
export function keyChange(text: string, p: Property, typed: string): Change | null {
  const key = normaliseKey(typed);
  if (key === null || key === p.key) return null;
  // On the block's first line a key starting with "-" would unmake the front matter itself.
  if (key.startsWith("-") && p.keyFrom === text.indexOf("\n") + 1) return null;
  return minimalChange(p.keyFrom, text.slice(p.keyFrom, p.keyTo), key);
}
