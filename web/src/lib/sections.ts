// The heading index and section engine of a live buffer. A Markdown document is addressed by
// its ATX headings: a heading path joins the heading texts with "::" ('Setup::Install'), an
// ordinal picks among equal headings ('Notes#2'), and each section is guarded by a 64-bit FNV-1a
// hash of its text. The native side's on-disk engine applies exactly the same rules, so a section
// read through one can be written through the other.
//
// Positions are UTF-16 offsets (as the editor counts them); line numbers start at 1.

export interface Line {
  start: number;
  text: string;
}

export interface FrontMatter {
  from: 0;
  to: number;
  bodyFrom: number;
  closeLine: number;
}

export interface Section {
  text: string;
  level: number;
  segments: string[];
  path: string;
  anchor: string | null;
  fromLine: number;
  toLine: number;
  from: number;
  bodyFrom: number;
  to: number;
}

export interface HeadingIndex {
  readonly sections: readonly Section[];
  readonly frontMatter: FrontMatter | null;
  /** Exact-suffix table, built on first use. */
  suffixes?: Map<string, Section[]>;
  /** The same table over lower-cased segments, built on the first case-insensitive match. */
  lowerSuffixes?: Map<string, Section[]>;
}

export type Resolution =
  | { kind: "hit"; heading: Section }
  | { kind: "ambiguous"; candidates: Section[] }
  | { kind: "notFound" };

export interface EngineError {
  ok: false;
  code: "NOT_FOUND" | "AMBIGUOUS_HEADING" | "INVALID_ARGS" | "CONFLICT";
  params: Record<string, string>;
}

export type ReadResult =
  | { outline: string[]; content: string; baseHash: string }
  | { content: string; baseHash: string; range: { fromLine: number; toLine: number } };

export interface WritePlan {
  plan: { from: number; to: number; insert: string };
  newText: string;
  newBaseHash?: string;
}

export interface WriteRequest {
  heading?: string | null;
  operation: string;
  content: string;
  baseHash?: string | null;
}

// ---- white space ----

// The Unicode White_Space property: unlike JavaScript's \s it includes U+0085 and excludes U+FEFF.
const WS = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const LEADING_WS = new RegExp(`^[${WS}]+`);
const TRAILING_WS = new RegExp(`[${WS}]+$`);
const ONLY_WS = new RegExp(`^[${WS}]*$`);
const ENDS_NON_WS = new RegExp(`[^${WS}]$`);

function isWhiteSpaceCode(c: number): boolean {
  return (
    (c >= 9 && c <= 13) ||
    c === 32 ||
    c === 0x85 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  );
}

export function trimWhiteSpace(s: string): string {
  if (s === "" || (!isWhiteSpaceCode(s.charCodeAt(0)) && !isWhiteSpaceCode(s.charCodeAt(s.length - 1)))) return s;
  return s.replace(LEADING_WS, "").replace(TRAILING_WS, "");
}

function isBlank(s: string): boolean {
  return ONLY_WS.test(s);
}

// ---- lines and front matter ----

export function splitLines(text: string): Line[] {
  const lines: Line[] = [];
  let start = 0;
  while (start < text.length) {
    const nl = text.indexOf("\n", start);
    const end = nl < 0 ? text.length : nl;
    lines.push({ start, text: text.slice(start, end) });
    start = end + 1;
  }
  return lines;
}

function isFrontMatterFence(line: string): boolean {
  if (!line.startsWith("---")) return false;
  for (let i = 3; i < line.length; i++) {
    const c = line[i];
    if (c !== " " && c !== "\t") return false;
  }
  return true;
}

function isKeyLine(line: string): boolean {
  if (line === "" || line[0] === ":" || line[0] === "-") return false;
  const colon = line.indexOf(":");
  if (colon <= 0) return false;
  const after = line[colon + 1];
  return after === undefined || after === " " || after === "\t";
}

/** Line end (exclusive) of the line starting at `start`. */
function lineEnd(text: string, start: number): number {
  const nl = text.indexOf("\n", start);
  return nl < 0 ? text.length : nl;
}

/**
 * The front matter at the start of a text: a fence line ("---" and only blanks after it), a second
 * line that is a fence, a comment or a key line (only its first ":" counts), and the next fence line
 * closing it. With `maxLines`, a closing fence beyond that line does not count. The parser, the
 * properties view, the commands, spelling and copying all use this one rule, as does the section
 * engine on disk.
 */
export function frontMatterOf(text: string, maxLines = Infinity): FrontMatter | null {
  const firstEnd = text.indexOf("\n");
  if (firstEnd < 0) return null;
  if (!isFrontMatterFence(text.slice(0, firstEnd))) return null;
  const secondStart = firstEnd + 1;
  const second = text.slice(secondStart, lineEnd(text, secondStart));
  const stripped = second.replace(/^[ \t]+/, "");
  if (stripped === "") return null;
  if (!(isFrontMatterFence(second) || stripped.startsWith("#") || isKeyLine(stripped))) return null;
  let start = secondStart;
  let lineNo = 2;
  while (start < text.length && lineNo <= maxLines) {
    const end = lineEnd(text, start);
    if (isFrontMatterFence(text.slice(start, end))) {
      return { from: 0, to: end, bodyFrom: Math.min(end + 1, text.length), closeLine: lineNo };
    }
    start = end + 1;
    lineNo++;
  }
  return null;
}

// ---- headings ----

const HEADING = /^ {0,3}(#{1,6})(?:[ \t]|$)/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})([\s\S]*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const CLOSING_SEQUENCE = /[ \t]+#+[ \t]*$/;

function headingText(line: string, hashes: number): string {
  let rest = line.replace(/^ */, "").slice(hashes).replace(/^[ \t]+/, "");
  rest = rest.replace(CLOSING_SEQUENCE, "");
  return trimWhiteSpace(rest);
}

/** An open code fence: its character and the length of its run. */
export interface Fence {
  char: string;
  length: number;
}

function closesFence(line: string, fence: Fence): boolean {
  const m = FENCE_CLOSE.exec(line);
  return m !== null && m[1][0] === fence.char && m[1].length >= fence.length;
}

function opensFence(line: string): Fence | null {
  const f = FENCE_OPEN.exec(line);
  return f && !(f[1][0] === "`" && f[2].includes("`")) ? { char: f[1][0], length: f[1].length } : null;
}

/**
 * One line of a body (front matter left out) as the heading index reads it, given the fence open
 * before it: `fence` is the fence open after it; `level` and `text` are set on a heading line.
 * Lines that can be neither a heading nor a fence line give `null`.
 */
export function scanHeadingLine(line: string, fence: Fence | null): { fence: Fence | null; level: number; text: string } | null {
  let first = 0;
  while (first < line.length && first < 3 && line.charCodeAt(first) === 32) first++;
  const c = first < line.length ? line.charCodeAt(first) : 0;
  if (c !== 35 && c !== 96 && c !== 126) return null;
  if (fence) return closesFence(line, fence) ? { fence: null, level: 0, text: "" } : null;
  const f = opensFence(line);
  if (f) return { fence: f, level: 0, text: "" };
  const h = HEADING.exec(line);
  if (!h) return null;
  return { fence: null, level: h[1].length, text: headingText(line, h[1].length) };
}

/**
 * Whether the first two lines of a text open front matter (a closing fence further down then makes
 * it front matter); `second` is null when the text has a single line.
 */
export function opensFrontMatter(first: string, second: string | null): boolean {
  if (second === null || !isFrontMatterFence(first)) return false;
  const stripped = second.replace(/^[ \t]+/, "");
  if (stripped === "") return false;
  return isFrontMatterFence(second) || stripped.startsWith("#") || isKeyLine(stripped);
}

function buildIndex(text: string): HeadingIndex {
  const frontMatter = frontMatterOf(text);
  const sections: Section[] = [];
  const stack: Section[] = [];
  let fence: { char: string; length: number } | null = null;

  let start = 0;
  let lineNo = 0;
  const scanFrom = frontMatter ? frontMatter.closeLine : 0;
  while (start < text.length) {
    const end = lineEnd(text, start);
    lineNo++;
    // Only a line whose first character after at most three spaces is '#', '`' or '~' can be a
    // heading or a fence line; every other line is passed over without being cut out.
    let first = start;
    while (first < end && first - start < 3 && text.charCodeAt(first) === 32) first++;
    const c = first < end ? text.charCodeAt(first) : 0;
    if (lineNo > scanFrom && (c === 35 || c === 96 || c === 126)) {
      const line = text.slice(start, end);
      if (fence) {
        if (closesFence(line, fence)) fence = null;
      } else {
        const f = opensFence(line);
        if (f) {
          fence = f;
        } else {
          const h = HEADING.exec(line);
          if (h) {
            const level = h[1].length;
            const t = headingText(line, level);
            while (stack.length > 0 && stack[stack.length - 1].level >= level) stack.pop();
            const segments = [...stack.map((s) => s.text), t];
            const section: Section = {
              text: t,
              level,
              segments,
              path: segments.join("::"),
              anchor: null,
              fromLine: lineNo,
              toLine: 0,
              from: start,
              bodyFrom: Math.min(end + 1, text.length),
              to: text.length,
            };
            stack.push(section);
            sections.push(section);
          }
        }
      }
    }
    start = end + 1;
  }
  const lineCount = lineNo;

  // Extents: a section ends where the next heading of the same or a higher rank starts.
  const open: Section[] = [];
  for (const s of sections) {
    while (open.length > 0 && open[open.length - 1].level >= s.level) {
      const done = open.pop()!;
      done.to = s.from;
      done.toLine = s.fromLine - 1;
    }
    open.push(s);
  }
  for (const s of open) {
    s.to = text.length;
    s.toLine = lineCount;
  }

  const index: HeadingIndex = { sections, frontMatter };
  for (const s of sections) s.anchor = computeAnchor(index, s);
  return index;
}

// The most recently indexed text, and one index per document object for the editor's states.
let lastText: string | null = null;
let lastIndex: HeadingIndex | null = null;
const byDocument = new WeakMap<object, HeadingIndex>();

/** The heading index of a text; indexing the identical text again returns the same index. */
export function sectionIndex(text: string): HeadingIndex {
  if (lastIndex !== null && lastText === text) return lastIndex;
  const index = buildIndex(text);
  lastText = text;
  lastIndex = index;
  return index;
}

/**
 * The index of one document state (for example the editor's immutable document object), so that
 * everything that reads headings for the same edit shares one parse. Released with the object.
 */
export function sectionIndexOf(doc: object, text: () => string): HeadingIndex {
  let index = byDocument.get(doc);
  if (!index) {
    index = sectionIndex(text());
    byDocument.set(doc, index);
  }
  return index;
}

const byVersion = new Map<string, { version: number; index: HeadingIndex }>();

/**
 * The index of a document at a version (for example a path and the document store's version): the
 * text is read and indexed only when the version changed since the last call for that key, so
 * readers of an unchanged large document neither re-index nor even compare its text.
 */
export function sectionIndexAt(key: string, version: number, text: () => string): HeadingIndex {
  const hit = byVersion.get(key);
  if (hit && hit.version === version) return hit.index;
  const index = sectionIndex(text());
  byVersion.set(key, { version, index });
  return index;
}

/** Forgets the versioned index of a document that was closed. */
export function forgetSectionIndex(key: string): void {
  byVersion.delete(key);
}

// ---- queries ----

// These scan with slices rather than one character at a time: a heading may hold thousands of
// colons or backslashes, and every anchor passes through them several times.

const NEEDS_ESCAPE = /[\\#:]/;

export function escapeSegment(text: string): string {
  if (!NEEDS_ESCAPE.test(text)) return text;
  const parts: string[] = [];
  let from = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    let esc: string | null = null;
    if (c === 92) esc = "\\\\";
    else if (c === 35) esc = "\\#";
    else if (c === 58 && (i === 0 || i === text.length - 1 || text.charCodeAt(i + 1) === 58)) esc = "\\:";
    if (esc !== null) {
      if (i > from) parts.push(text.slice(from, i));
      parts.push(esc);
      from = i + 1;
    }
  }
  parts.push(text.slice(from));
  return parts.join("");
}

export function splitQuery(query: string): string[] {
  // A segment is the text between two "::" that are not escaped; an escape keeps both characters.
  const segments: string[] = [];
  let from = 0;
  for (let i = 0; i < query.length; i++) {
    const c = query.charCodeAt(i);
    if (c === 92 && i + 1 < query.length) {
      i++;
    } else if (c === 58 && query.charCodeAt(i + 1) === 58) {
      segments.push(trimWhiteSpace(query.slice(from, i)));
      i++;
      from = i + 1;
    }
  }
  segments.push(trimWhiteSpace(query.slice(from)));
  let start = 0;
  let end = segments.length;
  while (start < end && segments[start] === "") start++;
  while (end > start && segments[end - 1] === "") end--;
  return start === 0 && end === segments.length ? segments : segments.slice(start, end);
}

export function unescapeSegment(segment: string): string {
  if (segment.indexOf("\\") < 0) return segment;
  const parts: string[] = [];
  let from = 0;
  for (let i = 0; i < segment.length; i++) {
    if (segment.charCodeAt(i) !== 92 || i + 1 >= segment.length) continue;
    const n = segment.charCodeAt(i + 1);
    if (n === 92 || n === 35 || n === 58) {
      if (i > from) parts.push(segment.slice(from, i));
      from = i + 1; // the escaped character starts the next slice
    }
    i++;
  }
  parts.push(segment.slice(from));
  return parts.join("");
}

export function ordinalOf(segments: readonly string[]): { base: string[]; k: number } | null {
  if (segments.length === 0) return null;
  const last = segments[segments.length - 1];
  const m = /^([\s\S]+)#([0-9]+)$/.exec(last);
  if (!m || !ENDS_NON_WS.test(m[1])) return null;
  const head = m[1];
  let backslashes = 0;
  for (let i = head.length - 1; i >= 0 && head[i] === "\\"; i--) backslashes++;
  if (backslashes % 2 === 1) return null;
  // Digits beyond any count never match; a huge number parses to a huge (or infinite) value.
  return { base: [...segments.slice(0, -1), head], k: Number(m[2]) };
}

const SUFFIX_SEP = "\n"; // a heading is one line, so no heading text holds a newline

function buildSuffixTable(index: HeadingIndex, fold: (segment: string) => string): Map<string, Section[]> {
  const table = new Map<string, Section[]>();
  for (const s of index.sections) {
    let key = "";
    for (let i = s.segments.length - 1; i >= 0; i--) {
      const seg = fold(s.segments[i]);
      key = i === s.segments.length - 1 ? seg : seg + SUFFIX_SEP + key;
      const list = table.get(key);
      if (list) list.push(s);
      else table.set(key, [s]);
    }
  }
  return table;
}

function suffixTable(index: HeadingIndex): Map<string, Section[]> {
  if (!index.suffixes) index.suffixes = buildSuffixTable(index, (seg) => seg);
  return index.suffixes;
}

function lowerSuffixTable(index: HeadingIndex): Map<string, Section[]> {
  if (!index.lowerSuffixes) index.lowerSuffixes = buildSuffixTable(index, (seg) => seg.toLowerCase());
  return index.lowerSuffixes;
}

/**
 * Sections whose last segments equal the query's, exactly or else ignoring case, in document order.
 * Both are one table lookup, so no query scans the sections whatever the headings hold.
 */
export function matchSuffix(index: HeadingIndex, q: readonly string[]): Section[] {
  if (q.length === 0) return [];
  const exact = suffixTable(index).get(q.join(SUFFIX_SEP));
  if (exact && exact.length > 0) return exact;
  return lowerSuffixTable(index).get(q.map((s) => s.toLowerCase()).join(SUFFIX_SEP)) ?? [];
}

/** Position of a section in a list of sections in document order, or -1. */
function positionIn(list: readonly Section[], s: Section): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid].from < s.from) lo = mid + 1;
    else hi = mid;
  }
  return lo < list.length && list[lo] === s ? lo : -1;
}

export function resolveHeading(index: HeadingIndex, query: string): Resolution {
  const segments = splitQuery(trimWhiteSpace(query));
  if (segments.length === 0) return { kind: "notFound" };
  let found: Section[] | null = null;
  const ord = ordinalOf(segments);
  if (ord) {
    const base = matchSuffix(index, ord.base.map(unescapeSegment));
    if (base.length > 1) {
      found = ord.k >= 1 && ord.k <= base.length ? [base[ord.k - 1]] : [];
    }
  }
  if (found === null) found = matchSuffix(index, segments.map(unescapeSegment));
  if (found.length === 0) return { kind: "notFound" };
  if (found.length > 1) return { kind: "ambiguous", candidates: found };
  return { kind: "hit", heading: found[0] };
}

export function resolveLenient(index: HeadingIndex, query: string): Section | null {
  const r = resolveHeading(index, query);
  if (r.kind === "hit") return r.heading;
  if (r.kind === "ambiguous") return r.candidates[0];
  return null;
}

/** A segment that a query carries unchanged: no escapes, no colon, no hash, not empty. */
const PLAIN_SEGMENT = /^[^\\:#]+$/;

function computeAnchor(index: HeadingIndex, s: Section): string | null {
  if (s.text === "") return null;
  // Common case: every segment is plain, so the raw path splits back into exactly these segments
  // with no ordinal, and resolving it is one exact-suffix lookup.
  if (s.segments.every((seg) => PLAIN_SEGMENT.test(seg))) {
    const exact = suffixTable(index).get(s.segments.join(SUFFIX_SEP));
    if (exact && exact.length === 1 && exact[0] === s) return s.path;
  }
  const hits = (candidate: string) => {
    const r = resolveHeading(index, candidate);
    return r.kind === "hit" && r.heading === s;
  };
  const raw = s.path;
  const escaped = s.segments.map(escapeSegment).join("::");
  let last = escaped;
  for (const c of [raw, escaped]) if (hits(c)) return c;
  for (const p of [raw, escaped]) {
    const matches = matchSuffix(index, splitQuery(p).map(unescapeSegment));
    const at = positionIn(matches, s);
    if (at < 0) continue;
    const candidate = `${p}#${at + 1}`;
    last = candidate;
    if (hits(candidate)) return candidate;
  }
  return last;
}

export function anchorOf(_index: HeadingIndex, section: Section): string | null {
  return section.anchor;
}

/** The last section whose heading starts at or before the offset. */
export function sectionAt(index: HeadingIndex, offset: number): Section | null {
  const list = index.sections;
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid].from <= offset) lo = mid + 1;
    else hi = mid;
  }
  return lo === 0 ? null : list[lo - 1];
}

export function linkTargetOf(text: string): string {
  const parts = splitQuery(text);
  const plain = parts.length === 1 && parts[0] === text && unescapeSegment(text) === text && ordinalOf([text]) === null;
  return plain ? text : escapeSegment(text);
}

// ---- hash ----

const HEX = "0123456789abcdef";
function hex16(v: number): string {
  return HEX[(v >>> 12) & 15] + HEX[(v >>> 8) & 15] + HEX[(v >>> 4) & 15] + HEX[v & 15];
}

/**
 * 64-bit FNV-1a over the UTF-8 bytes of the text, as 16 lower-case hex digits. The 64-bit state is
 * kept in four 16-bit limbs so every product stays an exact small integer: multiplying by the prime
 * 2^40 + 0x1b3 is the state times 0x1b3 plus the state shifted left by 40 bits.
 */
export function sectionHash(text: string): string {
  let a0 = 0x2325;
  let a1 = 0x8422;
  let a2 = 0x9ce4;
  let a3 = 0xcbf2;
  const step = (byte: number) => {
    a0 ^= byte;
    const t0 = a0 * 0x1b3;
    const t1 = a1 * 0x1b3 + (t0 >>> 16);
    const t2 = a2 * 0x1b3 + (t1 >>> 16) + (a0 << 8);
    const t3 = a3 * 0x1b3 + (t2 >>> 16) + (a1 << 8);
    a0 = t0 & 0xffff;
    a1 = t1 & 0xffff;
    a2 = t2 & 0xffff;
    a3 = t3 & 0xffff;
  };
  const n = text.length;
  for (let i = 0; i < n; i++) {
    let c = text.charCodeAt(i);
    if (c < 0x80) {
      step(c);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
        step(0xf0 | (c >>> 18));
        step(0x80 | ((c >>> 12) & 0x3f));
        step(0x80 | ((c >>> 6) & 0x3f));
        step(0x80 | (c & 0x3f));
        continue;
      }
    }
    // A lone surrogate is encoded as U+FFFD, as UTF-8 encoders do.
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    if (c < 0x800) {
      step(0xc0 | (c >>> 6));
      step(0x80 | (c & 0x3f));
    } else {
      step(0xe0 | (c >>> 12));
      step(0x80 | ((c >>> 6) & 0x3f));
      step(0x80 | (c & 0x3f));
    }
  }
  return hex16(a3) + hex16(a2) + hex16(a1) + hex16(a0);
}

// ---- read and write ----

function error(code: EngineError["code"], params: Record<string, string>): EngineError {
  return { ok: false, code, params };
}

function resolutionError(query: string, r: Resolution): EngineError | null {
  if (r.kind === "notFound") return error("NOT_FOUND", { heading: query });
  if (r.kind === "ambiguous") {
    return error("AMBIGUOUS_HEADING", { candidates: JSON.stringify(r.candidates.map((c) => c.anchor)) });
  }
  return null;
}

const noQuery = (q: string | null | undefined): q is null | undefined => q === null || q === undefined || isBlank(q);

export function readSection(text: string, query?: string | null): ReadResult | EngineError {
  return readSectionIn(sectionIndex(text), (from, to) => text.slice(from, to), query);
}

/**
 * `readSection` against an index already built for the text, reading only the slices it answers
 * with (a live buffer need not be turned into one string for a section read).
 */
export function readSectionIn(
  index: HeadingIndex,
  slice: (from: number, to?: number) => string,
  query?: string | null,
): ReadResult | EngineError {
  if (noQuery(query)) {
    const outline = index.sections.filter((s) => s.anchor !== null).map((s) => s.anchor!);
    const text = slice(0);
    return { outline, content: text, baseHash: sectionHash(text) };
  }
  const r = resolveHeading(index, query);
  const err = resolutionError(query, r);
  if (err || r.kind !== "hit") return err!;
  const s = r.heading;
  const content = slice(s.from, s.to);
  return { content, baseHash: sectionHash(content), range: { fromLine: s.fromLine, toLine: s.toLine } };
}

function trailingNewlines(s: string): number {
  let n = 0;
  for (let i = s.length - 1; i >= 0 && s[i] === "\n" && n < 2; i--) n++;
  return n;
}

function leadingNewlines(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length && s[i] === "\n" && n < 2; i++) n++;
  return n;
}

/** Content padded so it stands as its own paragraph with one blank line on each side. */
export function paddedInsert(before: string, after: string, content: string): string {
  const lead = before === "" ? "" : "\n".repeat(Math.max(0, 2 - trailingNewlines(before)));
  const tail = after === "" ? "\n" : "\n".repeat(Math.max(1, 2 - leadingNewlines(after)));
  return lead + content + tail;
}

/** Insertion point for append: after the last non-blank line of [from, to), else from. */
function appendPoint(text: string, from: number, to: number): number {
  let point = from;
  let start = from;
  while (start < to) {
    const end = lineEnd(text, start);
    if (!isBlank(text.slice(start, end))) point = Math.min(end + 1, to);
    start = end + 1;
  }
  return point;
}

/** Insertion point for prepend: the start of the first non-blank line of [from, to), else from. */
function prependPoint(text: string, from: number, to: number): number {
  let start = from;
  while (start < to) {
    const end = lineEnd(text, start);
    if (!isBlank(text.slice(start, end))) return start;
    start = end + 1;
  }
  return from;
}

/** `index`, when given, must be the index of `text` (for example the editor's for its state). */
export function planSectionWrite(text: string, req: WriteRequest, index?: HeadingIndex): WritePlan | EngineError {
  const op = req.operation;
  if (op !== "append" && op !== "prepend" && op !== "replace") {
    return error("INVALID_ARGS", { detail: "unknown operation: " + op });
  }
  const content = req.content.replace(/\r\n/g, "\n").replace(/^\n+/, "").replace(/\n+$/, "");
  if (content === "" && op !== "replace") return error("INVALID_ARGS", { detail: "content is empty" });

  const query = req.heading;
  let bodyFrom: number;
  let bodyTo: number;
  let guardFrom: number;
  let guardTo: number;
  if (noQuery(query)) {
    if (op === "replace") return error("INVALID_ARGS", { detail: "document-level replace is not allowed" });
    bodyFrom = frontMatterOf(text)?.bodyFrom ?? 0;
    bodyTo = text.length;
    guardFrom = 0;
    guardTo = text.length;
  } else {
    const r = resolveHeading(index ?? sectionIndex(text), query);
    const err = resolutionError(query, r);
    if (err || r.kind !== "hit") return err!;
    bodyFrom = r.heading.bodyFrom;
    bodyTo = r.heading.to;
    guardFrom = r.heading.from;
    guardTo = r.heading.to;
  }

  const baseHash = req.baseHash ?? "";
  if (op === "replace" && baseHash === "") return error("INVALID_ARGS", { detail: "replace requires baseHash" });
  if (baseHash !== "") {
    const current = text.slice(guardFrom, guardTo);
    const hash = sectionHash(current);
    if (hash !== baseHash) return error("CONFLICT", { content: current, baseHash: hash });
  }

  let from: number;
  let to: number;
  let insert: string;
  if (op === "replace") {
    from = bodyFrom;
    to = bodyTo;
    insert = content === "" ? "" : paddedInsert(text.slice(0, from), text.slice(to), content);
  } else {
    from = to = op === "append" ? appendPoint(text, bodyFrom, bodyTo) : prependPoint(text, bodyFrom, bodyTo);
    insert = paddedInsert(text.slice(0, from), text.slice(to), content);
  }
  const newText = text.slice(0, from) + insert + text.slice(to);

  const result: WritePlan = { plan: { from, to, insert }, newText };
  if (noQuery(query)) {
    result.newBaseHash = sectionHash(newText);
  } else {
    const again = resolveHeading(sectionIndex(newText), query);
    if (again.kind === "hit") result.newBaseHash = sectionHash(newText.slice(again.heading.from, again.heading.to));
  }
  return result;
}

export function isEngineError(v: unknown): v is EngineError {
  return v !== null && typeof v === "object" && (v as { ok?: unknown }).ok === false;
}
