// Release notes in a small Markdown subset: paragraphs, headings and bulleted lists, with inline
// code, strong, emphasis and links. Nothing is ever read as HTML.

export type Inline =
  | { t: "text"; text: string }
  | { t: "code"; text: string }
  | { t: "strong"; children: Inline[] }
  | { t: "em"; children: Inline[] }
  | { t: "link"; href: string; children: Inline[] };

export type Block = { t: "p"; text: string } | { t: "h"; text: string } | { t: "ul"; items: string[] };

const ATX = /^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const BULLET = /^[-*+][ \t]+(.*)$/;

/** The headings of the text by line index: ATX headings outside fenced code. */
function headingLines(lines: readonly string[]): Map<number, string> {
  const out = new Map<number, string>();
  let fence: string | null = null;
  lines.forEach((line, i) => {
    const f = FENCE.exec(line);
    if (fence !== null) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      return;
    }
    if (f) {
      fence = f[1];
      return;
    }
    const h = ATX.exec(line);
    if (h) out.set(i, (h[1] ?? "").trim());
  });
  return out;
}

export function noteBlocks(body: string): Block[] {
  const text = body.replace(/<!--[\s\S]*?-->/g, "").replace(/\r\n/g, "\n");
  const lines = text.split("\n").map((l) => l.replace(/[ \t]+$/, ""));
  const headings = headingLines(lines);
  const blocks: Block[] = [];
  let para: string[] | null = null;
  let list: string[] | null = null;
  const endPara = () => {
    if (para !== null) blocks.push({ t: "p", text: para.join(" ") });
    para = null;
  };
  const endList = () => {
    if (list !== null) blocks.push({ t: "ul", items: list });
    list = null;
  };
  lines.forEach((line, i) => {
    if (line.trim() === "") {
      endPara();
      endList();
      return;
    }
    const h = headings.get(i);
    if (h !== undefined) {
      endPara();
      endList();
      blocks.push({ t: "h", text: h });
      return;
    }
    const b = BULLET.exec(line);
    if (b) {
      endPara();
      list ??= [];
      list.push(b[1].trim());
      return;
    }
    if (list !== null && /^[ \t]/.test(line)) {
      list[list.length - 1] += " " + line.trim();
      return;
    }
    endList();
    para ??= [];
    para.push(line.trim());
  });
  endPara();
  endList();
  return blocks;
}

/** The first block as the title (when it is a paragraph or a heading) and the rest. */
export function splitTitle(blocks: readonly Block[]): { title: string | null; body: Block[] } {
  const first = blocks[0];
  if (first && first.t !== "ul") return { title: first.text, body: blocks.slice(1) };
  return { title: null, body: [...blocks] };
}

const ESCAPABLE = new Set(["\\", "`", "*", "_", "[", "]", "(", ")", "#", "!", "-"]);
const WORD = /[\p{L}\p{N}_]/u;

export function inline(text: string): Inline[] {
  const out: Inline[] = [];
  let buf = "";
  const flush = () => {
    if (buf !== "") out.push({ t: "text", text: buf });
    buf = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length && ESCAPABLE.has(text[i + 1])) {
      buf += text[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      const end = text.indexOf("`", i + 1);
      if (end > i) {
        flush();
        out.push({ t: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (c === "*" && text[i + 1] === "*") {
      const end = text.indexOf("**", i + 2);
      if (end > i + 2) {
        flush();
        out.push({ t: "strong", children: inline(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if ((c === "*" || (c === "_" && !(i > 0 && WORD.test(text[i - 1])))) && i + 1 < text.length && text[i + 1] !== c && !/\s/.test(text[i + 1])) {
      let end = text.indexOf(c, i + 2);
      while (end > 0 && c === "_" && end + 1 < text.length && WORD.test(text[end + 1])) end = text.indexOf(c, end + 1);
      if (end > i + 1) {
        flush();
        out.push({ t: "em", children: inline(text.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    if (c === "[") {
      const m = /^\[([^\]]*)\]\(([^\s)]+)\)/.exec(text.slice(i));
      if (m) {
        flush();
        out.push({ t: "link", href: m[2], children: inline(m[1]) });
        i += m[0].length;
        continue;
      }
    }
    buf += c;
    i++;
  }
  flush();
  return out;
}
