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
  // Names longer than the file system takes (255 bytes) are refused with the system's error, as
  // the native side reports it.
  const tooLong = (path: string) => path.split("/").some((part) => new TextEncoder().encode(part).length > 255);
  const TOO_LONG = "File name too long (os error 36)";
  double.respond("create_note", (args) => {
    const path = String(args.path);
    if (tooLong(path)) throw { code: "CREATE_FAILED", params: { path, detail: TOO_LONG } };
    if (exists(path)) throw { code: "CREATE_FAILED", params: { path, detail: "File exists" } };
    files.set(path, "");
    return null;
  });
  double.respond("create_folder", (args) => {
    const path = String(args.path);
    if (tooLong(path)) throw { code: "CREATE_FOLDER_FAILED", params: { path, detail: TOO_LONG } };
    if (exists(path) || !isDir(parentOf(path))) throw { code: "CREATE_FOLDER_FAILED", params: { path, detail: "cannot create" } };
    dirs.add(path);
    return null;
  });
  double.respond("rename_path", (args) => {
    const path = String(args.path);
    const newName = String(args.newName);
    if (newName === "" || newName.includes("/") || newName.includes(":")) throw { code: "INVALID_NAME", params: { name: newName } };
    const target = parentOf(path) + "/" + newName;
    if (tooLong(target)) throw { code: "RENAME_FAILED", params: { path, detail: TOO_LONG } };
    const lower = target.toLowerCase();
    const clash = [...files.keys(), ...dirs].some((p) => p !== path && p.toLowerCase() === lower);
    if (clash) throw { code: "NAME_EXISTS", params: { name: newName } };
    if (!exists(path)) throw { code: "RENAME_FAILED", params: { path, detail: "not found" } };
    for (const f of [...files.keys()]) {
      if (f === path || f.startsWith(path + "/")) {
        const content = files.get(f)!;
        files.delete(f);
        files.set(target + f.slice(path.length), content);
      }
    }
    for (const d of [...dirs]) {
      if (d === path || d.startsWith(path + "/")) {
        dirs.delete(d);
        dirs.add(target + d.slice(path.length));
      }
    }
    return target;
  });
  double.respond("open_image", (args) => {
    const path = String(args.path);
    if (!/\.(png|jpe?g|gif|webp|svg|bmp|avif|ico)$/i.test(path)) throw { code: "NOT_AN_IMAGE", params: { path } };
    if (!files.has(path)) throw { code: "READ_FAILED", params: { path, detail: "not found" } };
    return { path };
  });
  double.respond("home_list_dir", (args) => {
    const root = String(args.root);
    const dir = String(args.dir);
    if (dir !== root && !dir.startsWith(root === "/" ? "/" : root + "/")) throw { code: "NOT_IN_HOME", params: { path: dir, root } };
    if (!isDir(dir)) throw { code: "LIST_DIR_FAILED", params: { path: dir, detail: "No such file or directory" } };
    const prefix = dir === "/" ? "/" : dir + "/";
    const names = new Map<string, boolean>();
    for (const p of [...files.keys(), ...dirs]) {
      if (!p.startsWith(prefix)) continue;
      const rest = p.slice(prefix.length);
      const slash = rest.indexOf("/");
      const name = slash < 0 ? rest : rest.slice(0, slash);
      if (name === "") continue;
      const isFolder = slash >= 0 || dirs.has(p);
      names.set(name, (names.get(name) ?? false) || isFolder);
    }
    const entries = [...names].map(([name, is_dir]) => ({ name, path: prefix + name, is_dir }));
    const bytes = (t: string) => new TextEncoder().encode(t);
    const cmp = (a: string, b: string) => {
      const x = bytes(a);
      const y = bytes(b);
      for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
      return x.length - y.length;
    };
    return entries.sort((a, b) => (a.is_dir === b.is_dir ? cmp(a.name, b.name) : a.is_dir ? -1 : 1));
  });
  // A refresh is answered at once and announced afterwards, as the native home model does.
  let homeVersion = 1;
  double.respond("home_refresh", (args) => {
    const root = String(args.root);
    const dir = typeof args.dir === "string" ? args.dir : null;
    const version = ++homeVersion;
    setTimeout(() => double.emit("tw:home-changed", { root, version, dirs: [dir ?? root], all: dir === null }), 0);
    return null;
  });
  double.respond("home_files", (args) => {
    const root = String(args.root);
    const prefix = root === "/" ? "/" : root + "/";
    const list = [...files.keys()].filter((f) => f.startsWith(prefix)).map((f) => f.slice(prefix.length)).sort();
    return { files: list, truncated: false, version: homeVersion };
  });
  double.respond("session_complete", () => null);
  double.respond("sync_tray_state", () => null);
  double.respond("report_workspace_state", () => null);
  return disk;
}
