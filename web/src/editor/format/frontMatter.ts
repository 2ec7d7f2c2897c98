// Front matter as plain text: the YAML block at the top of a document read as a list of properties
// and written as one line ("title: Notes · tags: [a, b]"), for copying as plain text.

const KEY_START = /^(?:[^\s#\-?:,[\]{}&*!|>'"%@`][^:]*|-[^\s:][^:]*)/;

export interface PlainProperty {
  key: string;
  value: string;
}

/** The properties of the lines between the fences; null when they do not read as properties. */
export function readProperties(lines: readonly string[]): PlainProperty[] | null {
  const out: PlainProperty[] = [];
  for (const raw of lines) {
    const line = raw.replace(/\r$/, "");
    if (/^[ \t]*$/.test(line) || /^[ \t]*#/.test(line)) continue;
    if (/^[ \t]/.test(line)) {
      // A continuation of the previous property.
      if (out.length === 0) return null;
      continue;
    }
    const m = KEY_START.exec(line);
    if (!m) return null;
    const rest = line.slice(m[0].length);
    const sep = /^[ \t]*:(?:[ \t]|$)/.exec(rest);
    if (!sep) return null;
    const key = m[0].replace(/[ \t]+$/, "");
    const value = readValue(rest.slice(sep[0].length));
    if (value === null) return null;
    out.push({ key, value });
  }
  return out;
}

function readValue(after: string): string | null {
  const v = after.trim();
  if (v === "") return "";
  if ("|>&*!{".includes(v[0])) return v;
  if (v[0] === '"' || v[0] === "'") {
    const q = v[0];
    let i = 1;
    for (; i < v.length; i++) {
      if (q === '"' && v[i] === "\\") {
        i++;
        continue;
      }
      if (v[i] === q) {
        if (q === "'" && v[i + 1] === "'") {
          i++;
          continue;
        }
        break;
      }
    }
    if (i >= v.length) return null;
    const tail = v.slice(i + 1);
    if (!/^\s*(#.*)?$/.test(tail)) return null;
    return v.slice(1, i);
  }
  const comment = /[ \t]#/.exec(v);
  return (comment ? v.slice(0, comment.index) : v).replace(/[ \t]+$/, "");
}

const MAX_VALUE = 40;

/** A value cut to 39 code points and "…" when it is longer than 40 code points. */
export function cutValue(value: string): string {
  const points = Array.from(value);
  return points.length > MAX_VALUE ? points.slice(0, MAX_VALUE - 1).join("") + "…" : value;
}

/**
 * The one-line form of front matter given as its whole text (fences included): "key: value" for
 * each property joined with " · " (a key alone when its value is empty), "frontmatter" with no
 * properties; null when its lines do not read as properties.
 */
export function frontMatterLine(source: string): string | null {
  const lines = source.split("\n");
  const props = readProperties(lines.slice(1, -1));
  if (props === null) return null;
  if (props.length === 0) return "frontmatter";
  return props.map((p) => (p.value === "" ? p.key : `${p.key}: ${cutValue(p.value)}`)).join(" · ");
}
