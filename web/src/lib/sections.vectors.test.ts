// Runs the section-engine cases shared with the native engine (testdata/sections/*.json).
import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { isEngineError, planSectionWrite, readSection, sectionIndex } from "./sections";

const dir = process.env.TW_SECTION_VECTORS ?? fileURLToPath(new URL("../../../testdata/sections", import.meta.url));

interface VectorCase {
  name: string;
  text: string;
  sections?: { path: string[]; anchor: string | null; level: number; fromLine: number; toLine: number }[];
  reads?: { heading: string | null; result?: unknown; error?: { code: string; params: Record<string, string> } }[];
  writes?: {
    heading: string | null;
    operation: string;
    content: string;
    baseHash: string | null;
    result?: { text: string; baseHash: string | null };
    error?: { code: string; params: Record<string, string> };
  }[];
}

const files = readdirSync(dir).filter((f) => f.endsWith(".json"));

it("finds the shared vector files", () => {
  expect(files.length).toBeGreaterThan(0);
});

for (const file of files) {
  const doc = JSON.parse(readFileSync(join(dir, file), "utf8")) as { format: number; cases: VectorCase[] };
  describe(file, () => {
    it("is in the format this runner reads", () => {
      expect(doc.format).toBe(1);
    });
    for (const c of doc.cases) {
      describe(c.name, () => {
        if (c.sections) {
          it("indexes the headings", () => {
            const got = sectionIndex(c.text).sections.map((s) => ({
              path: s.segments,
              anchor: s.anchor,
              level: s.level,
              fromLine: s.fromLine,
              toLine: s.toLine,
            }));
            expect(got).toEqual(c.sections);
          });
        }
        for (const r of c.reads ?? []) {
          it(`reads ${JSON.stringify(r.heading)}`, () => {
            const got = readSection(c.text, r.heading);
            if (r.error) {
              expect(isEngineError(got)).toBe(true);
              expect(got).toMatchObject({ code: r.error.code, params: r.error.params });
            } else {
              expect(got).toEqual(r.result);
            }
          });
        }
        for (const w of c.writes ?? []) {
          it(`${w.operation} ${JSON.stringify(w.heading)} ${JSON.stringify(w.content)} base ${JSON.stringify(w.baseHash)}`, () => {
            const got = planSectionWrite(c.text, {
              heading: w.heading,
              operation: w.operation,
              content: w.content,
              baseHash: w.baseHash,
            });
            if (w.error) {
              expect(isEngineError(got)).toBe(true);
              expect(got).toMatchObject({ code: w.error.code, params: w.error.params });
              return;
            }
            expect(isEngineError(got)).toBe(false);
            if (isEngineError(got)) return;
            expect({ text: got.newText, baseHash: got.newBaseHash ?? null }).toEqual(w.result);
            // The plan is one replacement that turns the old text into the new one.
            const applied = c.text.slice(0, got.plan.from) + got.plan.insert + c.text.slice(got.plan.to);
            expect(applied).toBe(got.newText);
          });
        }
      });
    }
  });
}
