// A small in-memory disk behind the IPC double, answering the file commands the documents,
// homes and tabs use. Unit tests and the browser tests (through the page's test hook) use it.

import type { IpcDouble } from "../lib/ipcDouble";

export interface FakeDisk {
  files: Map<string, string>;
  /** Folders that exist besides the parents of files. */
  dirs: Set<string>;
  /** Folders holding a ".git" entry. */
  gitRoots: Set<string>;
  /** The attachment names handed out, in order. */
  attachments: string[];
  /** Writes whose answer is held back until released (by path), for in-flight tests. */
  hold(path: string): () => void;
  /** Makes the next writes of a path fail with the error value given (null lets them succeed). */
  failWrites(path: string, error: unknown | null): void;
  exists(path: string): boolean;
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function installFakeDisk(double: IpcDouble, initial: Record<string, string> = {}): FakeDisk {
  const files = new Map(Object.entries(initial));
  const dirs = new Set<string>();
  const gitRoots = new Set<string>();
  const holds = new Map<string, Promise<void>>();
  const writeFailures = new Map<string, unknown>();
  const attachments: string[] = [];

  const isDir = (p: string): boolean => {
    if (p === "/" || dirs.has(p)) return true;
    for (const f of files.keys()) if (f.startsWith(p + "/")) return true;
    return false;
  };
  const exists = (p: string) => files.has(p) || isDir(p);

  const disk: FakeDisk = {
    files,
    dirs,
    gitRoots,
    attachments,
    hold(path) {
      let release!: () => void;
      holds.set(
        path,
        new Promise<void>((r) => {
          release = r;
        }),
      );
      return () => {
        holds.delete(path);
        release();
      };
    },
    failWrites(path, error) {
      if (error === null) writeFailures.delete(path);
      else writeFailures.set(path, error);
    },
    exists,
  };

  // What the page last read or wrote of each file: a guarded write replaces only that version,
  // as the native side does.
  const seen = new Map<string, string>();
  double.respond("read_file", (args) => {
    const path = String(args.path);
    const content = files.get(path);
    if (content === undefined) throw { code: "READ_FAILED", params: { path, detail: "No such file or directory" } };
    seen.set(path, content);
    return { path, content };
  });
  double.respond("write_file", async (args) => {
    const path = String(args.path);
    const held = holds.get(path);
    if (held) await held;
    if (writeFailures.has(path)) throw writeFailures.get(path);
    const now = files.get(path);
    if (args.guard === true && seen.has(path) && now !== undefined && now !== seen.get(path)) {
      throw { code: "FILE_CHANGED", params: { path } };
    }
    files.set(path, String(args.content));
    seen.set(path, String(args.content));
    return null;
  });
  double.respond("write_attachment", (args) => {
    const docPath = String(args.docPath);
    if (writeFailures.has(docPath)) throw writeFailures.get(docPath);
    const n = attachments.length + 1;
    const rel = `attachments/img-${String(n).padStart(16, "0")}.png`;
    attachments.push(rel);
    files.set(parentOf(docPath) + "/" + rel, `bytes:${(args.bytes as number[]).length}`);
    return rel;
  });
  double.respond("watch_file", () => null);
  double.respond("unwatch_file", () => null);
  double.respond("git_root_of", (args) => {
    const path = String(args.path);
    let dir = isDir(path) ? path : parentOf(path);
    for (;;) {
      if (gitRoots.has(dir)) return { path, root: dir };
      if (dir === "/") return { path, root: null };
      dir = parentOf(dir);
    }
  });
  double.respond("paths_exist", (args) => (args.paths as string[]).map((p) => exists(p)));
  double.respond("is_dir", (args) => isDir(String(args.path)));
  double.respond("trash_path", (args) => {
    const path = String(args.path);
    if (!exists(path)) throw { code: "TRASH_FAILED", params: { path, detail: "not found" } };
    for (const f of [...files.keys()]) if (f === path || f.startsWith(path + "/")) files.delete(f);
    dirs.delete(path);
    return null;
  });
  double.respond("session_complete", () => null);
  double.respond("sync_tray_state", () => null);
  double.respond("report_workspace_state", () => null);
  return disk;
}
