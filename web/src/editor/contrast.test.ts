// The editor's colours come from the page's style sheet; every text colour must stay readable against
// the page and the code background in both themes, and every variable the editor reads must be set.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { cssColorToHex } from "../terminals/views";

const css = readFileSync(new URL("../index.css", import.meta.url), "utf8");

/** The declarations of the first rule whose selector is exactly `selector`. */
function rule(selector: string): Record<string, string> {
  const at = css.indexOf(`${selector} {`);
  expect(at, selector).toBeGreaterThanOrEqual(0);
  const body = css.slice(css.indexOf("{", at) + 1, css.indexOf("}", at));
  const out: Record<string, string> = {};
  for (const m of body.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([-\w]+)\s*:\s*([^;]+);/g)) out[m[1]] = m[2].trim().replace(/\s+/g, " ");
  return out;
}

/** A variable's value with var() references followed, as "#rrggbb" when it is a colour. */
function resolve(vars: Record<string, string>, name: string, depth = 0): string {
  const value = vars[name];
  if (value === undefined) throw new Error(`${name} is not defined`);
  if (depth > 8) throw new Error(`${name}: var() loop`);
  const ref = /^var\((--[-\w]+)\)$/.exec(value);
  return ref ? resolve(vars, ref[1], depth + 1) : cssColorToHex(value);
}

function luminance(hex: string): number {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) throw new Error(`not a six-digit colour: ${hex}`);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16) / 255);
  const lin = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

const isColour = (hex: string) => /^#[0-9a-f]{6}$/i.test(hex);

// Colour variables that are not text: surfaces, bars and underlines. Every other colour variable is
// a text colour and is held to 4.5:1.
const NOT_TEXT = new Set(["--tw-code-bg", "--tw-quote-bar", "--tw-spell"]);

const light = rule(":root");
const dark = { ...light, ...rule(":root.dark") };
const themes = [
  ["light", light],
  ["dark", dark],
] as const;

const textColours = Object.keys(light).filter((name) => name.startsWith("--tw-") && !NOT_TEXT.has(name) && isColour(resolve(light, name)));

describe("the editor's text colours", () => {
  it("include the link, quote, markup, primary and code-token colours", () => {
    for (const name of ["--tw-link", "--tw-quote", "--tw-markup", "--tw-primary", "--tw-muted", "--tw-code-keyword", "--tw-code-property"]) {
      expect(textColours).toContain(name);
    }
  });

  const cases = themes.flatMap(([theme, vars]) =>
    textColours.flatMap((name) => [
      [theme, name, "background", vars] as const,
      [theme, name, "--tw-code-bg", vars] as const,
    ]),
  );
  it.each(cases)("in the %s theme, %s stands at least 4.5:1 against %s", (_theme, name, against, vars) => {
    const fg = resolve(vars, name);
    const bg = against === "background" ? vars.background : resolve(vars, against);
    expect(isColour(fg), `${name} = ${fg}`).toBe(true);
    expect(contrast(fg, bg)).toBeGreaterThanOrEqual(4.5);
  });
});

/** The editor's source files, tests left out. */
function editorSources(dir: string): string[] {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) return editorSources(path);
    return /\.tsx?$/.test(entry) && !/\.test\.tsx?$/.test(entry) ? [path] : [];
  });
}

describe("the editor's style variables", () => {
  const sources = editorSources(fileURLToPath(new URL(".", import.meta.url))).map((p) => readFileSync(p, "utf8"));
  const read = new Set(sources.flatMap((s) => [...s.matchAll(/var\((--tw-[-\w]*)/g)].map((m) => m[1])));
  // Variables the rendering sets itself on a line or an element (layout positions, callout colours).
  const setByEditor = new Set(sources.flatMap((s) => [...s.matchAll(/(--tw-[-\w]*)(?:\$\{[^}]*\})?["'`]?\s*:/g)].map((m) => m[1])));

  it("finds what it checks", () => {
    expect(read).toContain("--tw-markup");
    expect(setByEditor).toContain("--tw-inset");
  });

  it.each([...read].filter((name) => !setByEditor.has(name)).map((name) => [name]))("%s is defined for the page", (name) => {
    expect(light[name], name).toBeDefined();
    for (const [, vars] of themes) expect(() => resolve(vars, name)).not.toThrow();
  });
});
