// Path forms of the workspace: every path is normalised before the store keeps it, and a home's
// root carries no trailing "/" (except "/" itself).

/** Removes a Windows extended-length prefix (its UNC form becomes "\\") and turns "\" into "/". */
export function normalizePath(path: string): string {
  let p = path;
  if (p.startsWith("\\\\?\\UNC\\")) p = "\\\\" + p.slice(8);
  else if (p.startsWith("\\\\?\\")) p = p.slice(4);
  return p.replace(/\\/g, "/");
}

export function normalizeRoot(path: string): string {
  const p = normalizePath(path);
  return p.length > 1 && p.endsWith("/") ? p.slice(0, -1) : p;
}

/** Whether a path is the root or lies under it; every absolute path is inside "/". */
export function isInside(path: string, root: string): boolean {
  if (root === "/") return path.startsWith("/");
  return path === root || path.startsWith(root + "/");
}

/** The folder of a path: everything before its last "/", or "/" when that is the first character. */
export function parentDir(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/**
 * The last two parts of a path's parent folder ("/" when there are none). A parent that has no
 * more than those two parts is shown whole, from its leading "/", so that "/tmp/x" does not read
 * as "tmp/x" beside its name.
 */
export function parentTail(path: string): string {
  const parts = parentDir(path).split("/").filter((s) => s !== "");
  if (parts.length === 0) return "/";
  const tail = parts.slice(-2).join("/");
  return parts.length <= 2 && path.startsWith("/") ? "/" + tail : tail;
}
