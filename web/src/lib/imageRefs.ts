// Image references of a document mapped to loadable URLs, and those URLs back to their files.
// A reference with a URL scheme is used as written, except a local "file:" URL, which is read as
// its path. A local reference is percent-decoded (the text stays as written when it does not
// decode), resolved against the document's folder and used only when it lies in that folder or
// below it, converted to the shell's asset URL; anything else renders as source.

import { convertFileSrc } from "./ipc";

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const MAP_LIMIT = 500;
const urlToPath = new Map<string, string>();

/** Resolves "." and ".." segments of an absolute path; null when ".." climbs above the root. */
export function normalisePath(path: string): string | null {
  const out: string[] = [];
  for (const seg of path.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") {
      if (out.length === 0) return null;
      out.pop();
    } else out.push(seg);
  }
  return "/" + out.join("/");
}

function decodeLocal(ref: string): string {
  try {
    return decodeURI(ref);
  } catch {
    return ref;
  }
}

/** The local path of a "file:" URL on this machine, or null for another host or a bad URL. */
function filePath(ref: string): string | null {
  const m = /^file:\/\/([^/]*)(\/.*)?$/i.exec(ref);
  if (!m) return /^file:\//i.test(ref) && !ref.startsWith("file://") ? decodeLocal(ref.slice(5)) : null;
  const host = m[1].toLowerCase();
  if (host !== "" && host !== "localhost") return null;
  return decodeLocal(m[2] ?? "/");
}

/**
 * The path a reference names when it is local and inside `docDir` (or equals it), else null;
 * `{ url }` when the reference is a URL with another scheme, to be used unchanged.
 */
export function imageTarget(reference: string, docDir: string | null): { path: string } | { url: string } | null {
  const ref = reference.trim();
  if (ref === "" || ref.includes("\0")) return null;
  let local: string;
  if (/^file:/i.test(ref)) {
    const p = filePath(ref);
    if (p === null) return null;
    local = p;
  } else if (SCHEME.test(ref)) {
    return { url: ref };
  } else {
    local = decodeLocal(ref);
  }
  if (docDir === null || local.includes("\0")) return null;
  const joined = local.startsWith("/") ? local : `${docDir}/${local}`;
  const path = normalisePath(joined);
  const dir = normalisePath(docDir);
  if (path === null || dir === null) return null;
  if (path !== dir && !path.startsWith(dir === "/" ? "/" : dir + "/")) return null;
  return { path };
}

/** The loadable URL of an image reference, remembering converted local ones. */
export function resolveImageRef(reference: string, docDir: string | null, convert: (p: string) => string = convertFileSrc): string | null {
  const target = imageTarget(reference, docDir);
  if (target === null) return null;
  if ("url" in target) return target.url;
  return imageUrlOf(target.path, convert);
}

/**
 * The asset URL of an image file, remembered (the 500 most recent, oldest out first) so that the
 * file behind an image shown in the editor or the viewer can be found again.
 */
export function imageUrlOf(path: string, convert: (p: string) => string = convertFileSrc): string {
  const url = convert(path);
  urlToPath.delete(url);
  urlToPath.set(url, path);
  while (urlToPath.size > MAP_LIMIT) urlToPath.delete(urlToPath.keys().next().value as string);
  return url;
}

/** The file behind a converted image URL (one of the 500 most recent), or null. */
export function imagePathOf(url: string): string | null {
  return urlToPath.get(url) ?? null;
}
