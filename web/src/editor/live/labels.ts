// Short forms of URLs for link chips and the labels of empty links, and the size suffix of an
// image's alternative text ("logo|120", "photo|640x480").

/** The short form of a URL shown in chips and empty links. */
export function shortenUrl(raw: string): string {
  const url = raw.trim();
  const m = /^https?:\/\/([^/?#]*)([^?#]*)/i.exec(url);
  if (m) {
    const host = m[1];
    const segs = m[2].split("/").filter((s) => s !== "");
    if (segs.length === 0) return host;
    let first = segs[0];
    if (first.length > 18) first = first.slice(0, 17) + "…";
    return `${host}/${first}${segs.length > 1 ? "/…" : ""}`;
  }
  if (/^data:/i.test(url)) return "data:…";
  const parts = url.split(/[/\\]/);
  let last = parts[parts.length - 1];
  if (last.length > 24) last = last.slice(0, 23) + "…";
  return last;
}

export interface ImageLabel {
  /** The alternative text proper (before the suffix, one backslash before its bar dropped). */
  alt: string;
  width: number | null;
  height: number | null;
  /** Where the suffix (its "|" or "\|") starts in the label, or the label's length without one. */
  suffixAt: number;
}

/** Reads the size suffix of an image label. */
export function parseImageLabel(label: string): ImageLabel {
  const m = /(\\?)\|(\d+)(?:x(\d+))?$/.exec(label);
  if (m) {
    const w = Number(m[2]);
    const h = m[3] !== undefined ? Number(m[3]) : null;
    if (w > 0 && (h === null || h > 0)) {
      return { alt: label.slice(0, m.index), width: w, height: h, suffixAt: m.index };
    }
  }
  return { alt: label, width: null, height: null, suffixAt: label.length };
}

/**
 * The label after a resize to `displayWidth` pixels at `zoom`: the width in image pixels, and the
 * height keeping the label's ratio when it had both; `inTable` writes "\|" for the bar.
 * Null when the label stays as it is.
 */
export function resizedLabel(label: string, displayWidth: number, zoom: number, inTable: boolean): string | null {
  const cur = parseImageLabel(label);
  const width = Math.max(1, Math.round(displayWidth / zoom));
  let suffix = `${inTable ? "\\|" : "|"}${width}`;
  if (cur.width !== null && cur.height !== null) {
    const height = Math.max(1, Math.round((width * cur.height) / cur.width));
    suffix += `x${height}`;
  }
  const next = label.slice(0, cur.suffixAt) + suffix;
  return next === label ? null : next;
}
