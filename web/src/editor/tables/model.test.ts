import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { cellAt, cellSource, displayWidth, formatTable, formattedSource, normalise, parseTable, tableOp, type NormalTable, type TableOp } from "./model";

const t = (src: string, prefix = 0) => {
  const p = parseTable(src, 0, prefix);
  if (!p) throw new Error("not a table: " + src);
  return p;
};
const cells = (src: string) => t(src).rows.map((r) => r.cells.map((c) => c.text));

describe("parsing", () => {
  it.each([
    ["escaped bar stays in its cell", "| a \\| b | c |\n|---|---|", [["a \\| b", "c"]]],
    ["no outer bars", "a | b\n--|--\n1 | 2", [["a", "b"], ["1", "2"]]],
    ["ragged rows keep their own cells", "| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |", [["a", "b"], ["1"], ["1", "2", "3"]]],
    ["final escaped bar is text", "| a | b \\|\n|---|---|", [["a", "b \\|"]]],
    ["empty cells", "|   |   |\n|---|---|", [["", ""]]],
  ])("%s", (_name, src, want) => {
    expect(cells(src)).toEqual(want);
  });

  it.each([
    ["one line", "| a |"],
    ["second line is no delimiter row", "| a |\n| b |"],
    ["a delimiter cell with text", "| a | b |\n|---|-x-|"],
  ])("is not a table: %s", (_name, src) => {
    expect(parseTable(src)).toBeNull();
  });

  it("reads the alignments and cell offsets", () => {
    const p = t("| a | b | c | d |\n|:--|--:|:-:|---|\n| x |");
    expect(p.aligns).toEqual(["left", "right", "center", "none"]);
    const x = p.rows[1].cells[0];
    expect("| a | b | c | d |\n|:--|--:|:-:|---|\n| x |".slice(x.from, x.to)).toBe("x");
  });

  it.each([
    ["a quote", "> | a | b |\n> |---|---|\n> | 1 | 2 |", 2, "> "],
    ["a list item", "- | a | b |\n  |---|---|\n  | 1 | 2 |", 2, "  "],
    ["a quote in a list item", "- > | a |\n  > |---|\n  > | 1 |", 4, "  > "],
  ])("inside %s, later lines are read after the container prefix and written back with it", (_name, src, prefix, want) => {
    const p = t(src, prefix);
    expect(p.prefix).toBe(want);
    expect(p.rows.map((r) => r.cells.map((c) => c.text))).toEqual([
      src.includes("b") ? ["a", "b"] : ["a"],
      src.includes("2") ? ["1", "2"] : ["1"],
    ]);
    const out = src.slice(0, prefix) + formattedSource(p);
    for (const line of out.split("\n").slice(1)) expect(line.startsWith(want)).toBe(true);
    // Formatting what was written back changes nothing more.
    expect(formattedSource(t(out, prefix))).toBe(formattedSource(p));
  });
});

describe("formatting", () => {
  it("aligns by display width: a two-character Chinese cell counts 4", () => {
    expect(displayWidth("中文")).toBe(4);
    expect(displayWidth("a😀")).toBe(3);
    const out = formatTable({ header: ["中文", "b"], aligns: ["none", "none"], body: [["abcde", ""]] });
    expect(out).toBe(["| 中文  | b   |", "| ----- | --- |", "| abcde |     |"].join("\n"));
  });

  it("a table of more rows than a call takes arguments is normalised and formatted", () => {
    const rows = 150_000;
    const body = Array.from({ length: rows }, (_v, i) => (i === rows - 1 ? ["x", "y", "z"] : ["x"]));
    const out = formatTable({ header: ["a"], aligns: ["none"], body }).split("\n");
    expect(out.length).toBe(rows + 2);
    expect(out[0]).toBe("| a   |     |     |");
    const text = ["| a |", "| - |", ...Array<string>(rows).fill("| x |")].join("\n");
    const parsed = parseTable(text, 0);
    expect(parsed && normalise(parsed).body.length).toBe(rows);
  });

  it("writes each alignment in the delimiter row", () => {
    expect(formatTable({ header: ["a", "b", "c", "d"], aligns: ["left", "right", "center", "none"], body: [] }).split("\n")[1]).toBe(
      "| :-- | --: | :-: | --- |",
    );
  });

  it("pads every row to the widest", () => {
    expect(normalise(t("| a |\n|---|\n| 1 | 2 |"))).toEqual({ header: ["a", ""], aligns: ["none", "none"], body: [["1", "2"]] });
  });

  // A small seeded generator in place of a property-testing library: many random tables, each
  // must parse without throwing, and formatting a formatted table changes nothing.
  it("parsing random text never throws, and formatting twice changes nothing", () => {
    let seed = 12345;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const alphabet = ["a", "b", " ", "|", "\\", "-", ":", "中", "😀", "`", "*", "\n", "x"];
    const text = (len: number) => Array.from({ length: len }, () => alphabet[rnd(alphabet.length)]).join("");
    const unstable: string[] = [];
    for (let i = 0; i < 1000; i++) {
      parseTable(text(rnd(60)));
      const cols = 1 + rnd(4);
      const row = () => Array.from({ length: cols }, () => cellSource(text(rnd(6))).trim());
      const n: NormalTable = {
        header: row(),
        aligns: Array.from({ length: cols }, () => (["left", "right", "center", "none"] as const)[rnd(4)]),
        body: Array.from({ length: rnd(4) }, row),
      };
      const once = formatTable(n);
      const parsed = parseTable(once);
      if (!parsed || formatTable(normalise(parsed)) !== once) unstable.push(once);
    }
    expect(unstable).toEqual([]);
  });
});

describe("cell text", () => {
  it.each([
    ["a bar is escaped", "a|b", "a\\|b"],
    ["an escaped bar stays", "a\\|b", "a\\|b"],
    ["a line break becomes a blank", "a\nb\r\nc", "a b c"],
  ])("%s", (_n, input, want) => {
    expect(cellSource(input)).toBe(want);
  });
});

describe("operations", () => {
  const base: NormalTable = { header: ["h1", "h2"], aligns: ["left", "none"], body: [["a", "b"], ["c", "d"]] };
  type Case = [TableOp, number, number, Partial<NormalTable> | null, { row: number; col: number } | null];
  const cases: Case[] = [
    ["format", 1, 1, {}, { row: 1, col: 1 }],
    ["insertRowBelow", 0, 0, { body: [["", ""], ["a", "b"], ["c", "d"]] }, { row: 1, col: 0 }],
    ["insertRowBelow", 2, 1, { body: [["a", "b"], ["c", "d"], ["", ""]] }, { row: 3, col: 1 }],
    ["insertRowAbove", 0, 0, { body: [["", ""], ["a", "b"], ["c", "d"]] }, { row: 1, col: 0 }],
    ["insertRowAbove", 2, 0, { body: [["a", "b"], ["", ""], ["c", "d"]] }, { row: 2, col: 0 }],
    ["deleteRow", 0, 0, null, null],
    ["deleteRow", 1, 0, { body: [["c", "d"]] }, { row: 1, col: 0 }],
    ["deleteRow", 2, 0, { body: [["a", "b"]] }, { row: 1, col: 0 }],
    ["moveRowUp", 0, 0, null, null],
    ["moveRowUp", 1, 0, null, null],
    ["moveRowUp", 2, 1, { body: [["c", "d"], ["a", "b"]] }, { row: 1, col: 1 }],
    ["moveRowDown", 0, 0, null, null],
    ["moveRowDown", 2, 0, null, null],
    ["moveRowDown", 1, 0, { body: [["c", "d"], ["a", "b"]] }, { row: 2, col: 0 }],
    ["insertColLeft", 1, 0, { header: ["", "h1", "h2"], aligns: ["none", "left", "none"], body: [["", "a", "b"], ["", "c", "d"]] }, { row: 1, col: 0 }],
    ["insertColRight", 1, 1, { header: ["h1", "h2", ""], aligns: ["left", "none", "none"], body: [["a", "b", ""], ["c", "d", ""]] }, { row: 1, col: 2 }],
    ["deleteColumn", 1, 1, { header: ["h1"], aligns: ["left"], body: [["a"], ["c"]] }, { row: 1, col: 0 }],
    ["deleteColumn", 1, 0, { header: ["h2"], aligns: ["none"], body: [["b"], ["d"]] }, { row: 1, col: 0 }],
    ["moveColLeft", 0, 0, null, null],
    ["moveColRight", 0, 1, null, null],
    ["moveColRight", 1, 0, { header: ["h2", "h1"], aligns: ["none", "left"], body: [["b", "a"], ["d", "c"]] }, { row: 1, col: 1 }],
    ["toggleAlign", 0, 0, { aligns: ["center", "none"] }, { row: 0, col: 0 }],
    ["toggleAlign", 0, 1, { aligns: ["left", "left"] }, { row: 0, col: 1 }],
  ];
  it.each(cases)("%s at row %i, column %i", (op, row, col, change, target) => {
    const res = tableOp(base, op, row, col);
    if (change === null) {
      expect(res).toBeNull();
      return;
    }
    expect(res!.table).toEqual({ ...base, ...change });
    expect(res!.target).toEqual(target);
    // The input table is left as it was.
    expect(base.body).toEqual([["a", "b"], ["c", "d"]]);
  });

  it("cycles the alignment left, center, right, none, left", () => {
    let n: NormalTable = { header: ["a"], aligns: ["left"], body: [] };
    const seen = [];
    for (let i = 0; i < 4; i++) {
      n = tableOp(n, "toggleAlign", 0, 0)!.table!;
      seen.push(n.aligns[0]);
    }
    expect(seen).toEqual(["center", "right", "none", "left"]);
  });

  it("deleting the only column deletes the table", () => {
    expect(tableOp({ header: ["a"], aligns: ["none"], body: [["1"]] }, "deleteColumn", 1, 0)).toEqual({ table: null, target: { row: 0, col: 0 } });
  });

  it("locates the cell of a position", () => {
    const src = "| a | b |\n|---|---|\n| c | d |";
    const p = t(src);
    expect(cellAt(p, src.indexOf("a"))).toEqual({ row: 0, col: 0 });
    expect(cellAt(p, src.indexOf("d"))).toEqual({ row: 1, col: 1 });
    expect(cellAt(p, src.length)).toEqual({ row: 1, col: 1 });
    // On the delimiter row, the header row.
    expect(cellAt(p, src.indexOf("---")).row).toBe(0);
  });
});

describe("tables under random input", () => {
  // Text made of the characters that matter to tables, so that tables, near-tables and broken ones come up often.
  const tableish = fc.string({ unit: fc.constantFrom("|", "-", ":", " ", "\\", "\n", "a", "中", "> ", "\t", "😀"), maxLength: 200 });

  it("parsing never throws, and formatting what parses twice changes nothing", () => {
    fc.assert(
      fc.property(tableish, fc.nat(4), (text, prefix) => {
        const t = parseTable(text, 0, Math.min(prefix, text.length));
        if (!t) return;
        const once = formatTable(normalise(t));
        const again = parseTable(once);
        expect(again).not.toBeNull();
        expect(formatTable(normalise(again!))).toBe(once);
      }),
      { numRuns: 2000 },
    );
  });

  it("a cell's text written with cellSource stays one cell of the formatted row", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.constantFrom("|", "\\", "a", " ", "\n", "中"), maxLength: 30 }), (raw) => {
        const cell = cellSource(raw).trim();
        const t = parseTable(formatTable({ header: [cell, "x"], aligns: ["none", "none"], body: [] }));
        expect(t!.rows[0].cells.map((c) => c.text)).toEqual([cell, "x"]);
      }),
      { numRuns: 1000 },
    );
  });
});
