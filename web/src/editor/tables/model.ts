// Markdown pipe tables as data: parsing a table's source (also inside a quote or a list item, where
// every line after the first carries the container's prefix), normalising, formatting with display
// widths, locating the cell of a position and the row and column operations.

export type Align = "left" | "center" | "right" | "none";

export interface TableCell {
  /** The cell's text, trimmed of spaces, escapes kept as written. */
  text: string;
  from: number;
  to: number;
}

export interface TableRow {
  /** Index of the source line (0 is the header, 1 the delimiter row). */
  line: number;
  /** Document offset where the source line starts (its container prefix included). */
  lineStart: number;
  cells: TableCell[];
}

export interface ParsedTable {
  from: number;
  to: number;
  aligns: Align[];
  /** The header row, then every body row. */
  rows: TableRow[];
  delim: { from: number; to: number };
  /** The container prefix of the lines after the first ("> ", the list item's indent, or ""). */
  prefix: string;
}

export interface NormalTable {
  header: string[];
  aligns: Align[];
  body: string[][];
}

const WIDE: [number, number][] = [
  [0x1100, 0x115f],
  [0x2e80, 0x303e],
  [0x3041, 0x33ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xa000, 0xa4cf],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe4f],
  [0xff00, 0xff60],
  [0xffe0, 0xffe6],
  [0x1f300, 0x1faff],
  [0x20000, 0x3fffd],
];

/** Code points, counting two for East Asian wide characters and emoji. */
export function displayWidth(text: string): number {
  let w = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    let wide = false;
    if (cp >= 0x1100) {
      for (const [a, b] of WIDE) {
        if (cp < a) break;
        if (cp <= b) {
          wide = true;
          break;
        }
      }
    }
    w += wide ? 2 : 1;
  }
  return w;
}

/** The cells of one row's text (after its container prefix), offsets relative to `base`. */
export function splitRow(text: string, base: number): TableCell[] {
  let i = 0;
  while (i < text.length && (text[i] === " " || text[i] === "\t")) i++;
  if (text[i] === "|") i++;
  let end = text.length;
  while (end > i && (text[end - 1] === " " || text[end - 1] === "\t")) end--;
  if (end > i && text[end - 1] === "|" && text[end - 2] !== "\\") end--;
  const cells: TableCell[] = [];
  let start = i;
  const push = (s: number, e: number) => {
    let a = s;
    let b = e;
    while (a < b && (text[a] === " " || text[a] === "\t")) a++;
    while (b > a && (text[b - 1] === " " || text[b - 1] === "\t")) b--;
    // An empty cell's place is just after its first blank, where typing belongs.
    if (a === b) a = b = Math.min(e, s + (e > s ? 1 : 0));
    cells.push({ text: text.slice(a, b), from: base + a, to: base + b });
  };
  for (let k = i; k < end; k++) {
    if (text[k] === "\\") {
      k++;
      continue;
    }
    if (text[k] === "|") {
      push(start, k);
      start = k + 1;
    }
  }
  push(start, end);
  return cells;
}

const DELIM_CELL = /^:?-+:?$/;

function alignOf(cell: string): Align {
  const l = cell.startsWith(":");
  const r = cell.endsWith(":");
  return l && r ? "center" : l ? "left" : r ? "right" : "none";
}

/** How many leading characters of a later line belong to the container (at most the first line's prefix width). */
function prefixLength(line: string, width: number): number {
  let i = 0;
  while (i < line.length && i < width && (line[i] === " " || line[i] === ">" || line[i] === "\t")) i++;
  return i;
}

/**
 * Parses a table. `text` starts at the table's first line's start (document offset `start`), and
 * the first `firstPrefix` characters of that line are its container prefix; later lines lose up to
 * as many blanks and ">" as theirs. Nothing when the text is not a table.
 */
export function parseTable(text: string, start = 0, firstPrefix = 0): ParsedTable | null {
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "" && text.endsWith("\n")) lines.pop();
  if (lines.length < 2) return null;
  let offset = start;
  const rows: TableRow[] = [];
  let aligns: Align[] = [];
  let delim = { from: 0, to: 0 };
  let prefix = "";
  for (let li = 0; li < lines.length; li++) {
    let line = lines[li];
    if (line.endsWith("\r")) line = line.slice(0, -1);
    const p = li === 0 ? Math.min(firstPrefix, line.length) : prefixLength(line, Math.max(firstPrefix, 0));
    if (li === 1) prefix = line.slice(0, p);
    const cells = splitRow(line.slice(p), offset + p);
    if (li === 1) {
      if (cells.length === 0 || !cells.every((c) => DELIM_CELL.test(c.text))) return null;
      aligns = cells.map((c) => alignOf(c.text));
      delim = { from: offset, to: offset + line.length };
    } else {
      rows.push({ line: li, lineStart: offset, cells });
    }
    offset += lines[li].length + 1;
  }
  return { from: start + firstPrefix, to: offset - 1, aligns, rows, delim, prefix };
}

export function normalise(t: ParsedTable): NormalTable {
  // A loop, not a spread: an engine limits a call to some 65,000 arguments, and a table can hold more rows.
  let n = t.aligns.length;
  for (const r of t.rows) n = Math.max(n, r.cells.length);
  const pad = (cells: string[]) => [...cells, ...Array<string>(Math.max(0, n - cells.length)).fill("")];
  return {
    header: pad(t.rows[0].cells.map((c) => c.text)),
    aligns: [...t.aligns, ...Array<Align>(Math.max(0, n - t.aligns.length)).fill("none")],
    body: t.rows.slice(1).map((r) => pad(r.cells.map((c) => c.text))),
  };
}

/** The aligned Markdown of a table: header, delimiter row, body rows, joined by "\n". */
export function formatTable(t: NormalTable): string {
  let n = Math.max(t.header.length, t.aligns.length);
  for (const r of t.body) n = Math.max(n, r.length);
  const widths: number[] = [];
  for (let c = 0; c < n; c++) {
    let w = 3;
    for (const row of [t.header, ...t.body]) w = Math.max(w, displayWidth(row[c] ?? ""));
    widths.push(w);
  }
  const row = (cells: string[]) =>
    "|" + widths.map((w, c) => {
      const s = cells[c] ?? "";
      return " " + s + " ".repeat(w - displayWidth(s)) + " |";
    }).join("");
  const delim =
    "|" +
    widths
      .map((w, c) => {
        const a = t.aligns[c] ?? "none";
        const d =
          a === "left" ? ":" + "-".repeat(w - 1) : a === "right" ? "-".repeat(w - 1) + ":" : a === "center" ? ":" + "-".repeat(w - 2) + ":" : "-".repeat(w);
        return " " + d + " |";
      })
      .join("");
  return [row(t.header), delim, ...t.body.map(row)].join("\n");
}

/** Puts the container prefix back on every line after the first. */
export function withPrefix(formatted: string, prefix: string): string {
  return prefix === "" ? formatted : formatted.split("\n").join("\n" + prefix);
}

/** The formatted source of a parsed table, as it would replace `from`..`to`. */
export function formattedSource(t: ParsedTable, n: NormalTable = normalise(t)): string {
  return withPrefix(formatTable(n), t.prefix);
}

/** The row (0 is the header) and column of a position. */
export function cellAt(t: ParsedTable, pos: number): { row: number; col: number } {
  let row = 0;
  for (let r = 0; r < t.rows.length; r++) if (t.rows[r].lineStart <= pos) row = r;
  const cells = t.rows[row].cells;
  let col = cells.findIndex((c) => c.to >= pos);
  if (col < 0) col = cells.length - 1;
  return { row, col: Math.max(0, col) };
}

export type TableOp =
  | "format"
  | "insertRowBelow"
  | "insertRowAbove"
  | "deleteRow"
  | "moveRowUp"
  | "moveRowDown"
  | "insertColLeft"
  | "insertColRight"
  | "deleteColumn"
  | "moveColLeft"
  | "moveColRight"
  | "toggleAlign";

export const TABLE_OPS: TableOp[] = [
  "insertRowAbove",
  "insertRowBelow",
  "insertColLeft",
  "insertColRight",
  "deleteRow",
  "deleteColumn",
  "moveRowUp",
  "moveRowDown",
  "moveColLeft",
  "moveColRight",
  "toggleAlign",
  "format",
];

export interface OpResult {
  /** The new table (null when the whole table is deleted). */
  table: NormalTable | null;
  target: { row: number; col: number };
}

const NEXT_ALIGN: Record<Align, Align> = { left: "center", center: "right", right: "none", none: "left" };

/** Applies an operation at a cell; nothing when it does not apply there. */
export function tableOp(n0: NormalTable, op: TableOp, row: number, col: number): OpResult | null {
  const n: NormalTable = { header: [...n0.header], aligns: [...n0.aligns], body: n0.body.map((r) => [...r]) };
  const cols = n.header.length;
  const empty = () => Array<string>(cols).fill("");
  const rows = () => [n.header, ...n.body];
  const setRows = (all: string[][]) => {
    n.header = all[0];
    n.body = all.slice(1);
  };
  switch (op) {
    case "format":
      return { table: n, target: { row, col } };
    case "insertRowBelow": {
      n.body.splice(row, 0, empty());
      return { table: n, target: { row: row + 1, col } };
    }
    case "insertRowAbove": {
      const at = row === 0 ? 0 : row - 1;
      n.body.splice(at, 0, empty());
      return { table: n, target: { row: at + 1, col } };
    }
    case "deleteRow": {
      if (row === 0) return null;
      n.body.splice(row - 1, 1);
      return { table: n, target: { row: Math.min(row, n.body.length), col } };
    }
    case "moveRowUp": {
      if (row <= 1) return null;
      const all = rows();
      [all[row - 1], all[row]] = [all[row], all[row - 1]];
      setRows(all);
      return { table: n, target: { row: row - 1, col } };
    }
    case "moveRowDown": {
      if (row === 0 || row >= n.body.length) return null;
      const all = rows();
      [all[row + 1], all[row]] = [all[row], all[row + 1]];
      setRows(all);
      return { table: n, target: { row: row + 1, col } };
    }
    case "insertColLeft":
    case "insertColRight": {
      const at = op === "insertColLeft" ? col : col + 1;
      n.aligns.splice(at, 0, "none");
      setRows(rows().map((r) => (r.splice(at, 0, ""), r)));
      return { table: n, target: { row, col: at } };
    }
    case "deleteColumn": {
      if (cols <= 1) return { table: null, target: { row: 0, col: 0 } };
      n.aligns.splice(col, 1);
      setRows(rows().map((r) => (r.splice(col, 1), r)));
      return { table: n, target: { row, col: Math.min(col, cols - 2) } };
    }
    case "moveColLeft":
    case "moveColRight": {
      const other = op === "moveColLeft" ? col - 1 : col + 1;
      if (other < 0 || other >= cols) return null;
      const swap = <T,>(a: T[]) => ([a[col], a[other]] = [a[other], a[col]]);
      swap(n.aligns);
      for (const r of rows()) swap(r);
      return { table: n, target: { row, col: other } };
    }
    case "toggleAlign": {
      n.aligns[col] = NEXT_ALIGN[n.aligns[col] ?? "none"];
      return { table: n, target: { row, col } };
    }
  }
}

/** A cell's text as it may stand in a row: line breaks become blanks, a bare "|" is escaped. */
export function cellSource(text: string): string {
  let out = "";
  const s = text.replace(/\r\n|\r|\n/g, " ");
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "\\" && i + 1 < s.length) {
      out += ch + s[i + 1];
      i++;
    } else if (ch === "|") out += "\\|";
    else out += ch;
  }
  return out;
}
