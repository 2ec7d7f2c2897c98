// The benchmark document of the section engine: about 10 MB and exactly 10,000 headings, built by
// a fixed rule so that any engine's benchmark can produce the same bytes.
//
// Rule: for i = 0 .. 9999, heading level 1 + (i mod 3) with the text "Part i", "Chapter i" or
// "Notes" (so every "Notes" leaf is ambiguous on its own, unique under its chapter); then body lines
// "Line k of section i: the quick brown fox jumps over the lazy dog.\n" for k = 0, 1, ... until the
// section (heading line included) holds at least 1,000 bytes. Every 50th section (i mod 50 = 49)
// carries a fenced block "```\n# not a heading\n```\n" before its body lines.

export const HEADINGS = 10_000;

export function headingOf(i) {
  const level = 1 + (i % 3);
  const text = level === 1 ? `Part ${i}` : level === 2 ? `Chapter ${i}` : "Notes";
  return { level, text, line: `${"#".repeat(level)} ${text}\n` };
}

export function sectionDocument() {
  const parts = [];
  for (let i = 0; i < HEADINGS; i++) {
    let section = headingOf(i).line;
    if (i % 50 === 49) section += "```\n# not a heading\n```\n";
    for (let k = 0; section.length < 1000; k++) {
      section += `Line ${k} of section ${i}: the quick brown fox jumps over the lazy dog.\n`;
    }
    parts.push(section);
  }
  return parts.join("");
}

/** The heading path of section i (Part::Chapter::Notes nesting). */
export function pathOf(i) {
  const h = headingOf(i);
  if (h.level === 1) return h.text;
  if (h.level === 2) return `${headingOf(i - 1).text}::${h.text}`;
  return `${headingOf(i - 2).text}::${headingOf(i - 1).text}::Notes`;
}
