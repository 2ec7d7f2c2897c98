// Load for the end-to-end tests that check that no acknowledged text is lost: agents that write
// sections over the application's socket and record how each write was answered, outside writers
// that append to a file or rewrite it in place as other programs do, and the checks of a file
// against what was written to it.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { sleep, waitFor } from "./real_app.mjs";

/** The socket the application serves for `home` (no XDG variables: appEnv removes them). */
export const socketPathIn = (home) => path.join(home, ".config/com.fenwold.tarnwick/twick.sock");

/**
 * One client connection speaking the socket protocol: a JSON object per line, each request with
 * its own id, answered by one response carrying that id.
 */
export async function connectAgent(socketPath, answerMs = 15000) {
  const sock = net.createConnection(socketPath);
  await new Promise((resolve, reject) => {
    sock.once("connect", resolve);
    sock.once("error", reject);
  });
  const waiting = new Map();
  let buffer = "";
  let closed = null;
  const failAll = (why) => {
    closed = why;
    for (const w of waiting.values()) w.reject(new Error(why));
    waiting.clear();
  };
  sock.setEncoding("utf8");
  sock.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.trim() === "") continue;
      const msg = JSON.parse(line);
      const w = waiting.get(msg.id);
      if (w) {
        waiting.delete(msg.id);
        w.resolve(msg);
      }
    }
  });
  sock.on("error", (e) => failAll(`socket error: ${e.message}`));
  sock.on("close", () => failAll("socket closed"));
  let nextId = 1;
  return {
    /** Sends one command; resolves to the response ({id, ok, data?, error?}). */
    request(cmd, fields = {}) {
      if (closed) return Promise.reject(new Error(closed));
      const id = nextId++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error(`no answer to ${cmd} #${id} within ${answerMs} ms`));
        }, answerMs);
        waiting.set(id, {
          resolve: (m) => (clearTimeout(timer), resolve(m)),
          reject: (e) => (clearTimeout(timer), reject(e)),
        });
        sock.write(JSON.stringify({ id, proto: 1, cmd, ...fields }) + "\n");
      });
    },
    close() {
      sock.destroy();
    },
  };
}

/**
 * Waits until the page's buffer of `doc`, read whole over the socket of the application running
 * for `home`, is `text` (an open document is read from the window's live buffer, not from disk).
 */
export async function waitPageHolds(home, doc, text, ms = 15000) {
  const agent = await connectAgent(socketPathIn(home));
  let last;
  try {
    await waitFor(`the page to hold ${JSON.stringify(text)}`, async () => {
      last = await agent.request("read_section", { path: doc });
      return last.ok && last.data.content === text;
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}; last read: ${JSON.stringify(last)}`);
  } finally {
    agent.close();
  }
}

/**
 * An agent that appends numbered, unique lines under headings, one write at a time, until
 * `running()` turns false. `target(n)` gives the {file, heading} of write n. Every write is
 * recorded as {line, file, sentAt, answeredAt, outcome, error?} where outcome is "applied", the
 * error code of a refusal (its body in `error`), or "no-answer" (connection lost or no reply);
 * `running` and the pause between
 * writes set the load.
 */
export async function runAgent({ socketPath, name, nonce, target, running, pauseMs }) {
  const client = await connectAgent(socketPath);
  const writes = [];
  try {
    for (let n = 0; running(); n++) {
      const { file, heading } = target(n);
      const line = `${name}-${String(n).padStart(4, "0")}-${nonce}`;
      const w = { line, file, sentAt: Date.now(), answeredAt: null, outcome: "no-answer" };
      writes.push(w);
      let reply;
      try {
        reply = await client.request("write_section", { path: file, heading, operation: "append", content: line });
      } catch {
        break;
      }
      w.answeredAt = Date.now();
      w.outcome = reply.ok && reply.data?.applied === true ? "applied" : (reply.error?.code ?? "BAD_REPLY");
      if (w.outcome !== "applied") w.error = reply.error ?? reply;
      await sleep(pauseMs);
    }
  } finally {
    client.close();
  }
  return writes;
}

const sameFile = (fd, file) => {
  try {
    return fs.fstatSync(fd).ino === fs.statSync(file).ino;
  } catch {
    return false;
  }
};

/** How many lines of `text` are exactly `line`. */
export function occurrences(text, line) {
  let n = 0;
  for (const l of text.split("\n")) if (l === line) n++;
  return n;
}

/**
 * Appends one line as `echo line >> file` does. The application replaces files by renaming a new
 * copy over them; when that happened between our open and our check, the line may have gone into
 * the replaced copy, so it is appended again unless the file now holds it. The outcome is then
 * certain: the line was in the file when this returned.
 */
export function appendLine(file, line) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const fd = fs.openSync(file, "a");
    let same;
    try {
      fs.writeSync(fd, line + "\n");
      same = sameFile(fd, file);
    } finally {
      fs.closeSync(fd);
    }
    if (same || occurrences(fs.readFileSync(file, "utf8"), line) > 0) return;
  }
  throw new Error(`could not append to ${file}: it was replaced on every try`);
}

/**
 * Rewrites a file in place as a formatter does: reads it, truncates it and writes back
 * `change(text)` through the same descriptor. `change` must be idempotent (it is applied again to
 * the new copy when the file was replaced by a rename meanwhile, and then leaves alone what it
 * already finds done), so that the rewrite is certain to have landed once this returns true.
 * `change` returns null when the text is not one it can change; this then returns false.
 */
export function rewriteInPlace(file, change) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const fd = fs.openSync(file, "r+");
    let same;
    try {
      const before = fs.readFileSync(fd, "utf8");
      const after = change(before);
      if (after === null) return false;
      if (after === before) return true;
      fs.ftruncateSync(fd, 0);
      fs.writeSync(fd, after, 0);
      same = sameFile(fd, file);
    } finally {
      fs.closeSync(fd);
    }
    if (same) return true;
  }
  throw new Error(`could not rewrite ${file}: it was replaced on every try`);
}

/**
 * The change an in-place rewriter makes to a file: under the heading line `heading` it keeps one
 * counter line "<label> rewrites <n>" (replaced, not added to) and puts its own new line right
 * after it, ahead of its earlier lines. Idempotent for one (n, line); null for a text without the
 * heading.
 */
export function rewriterChange(heading, label, n, line) {
  const counter = new RegExp(`^${label} rewrites \\d+$`, "m");
  return (text) => {
    let out = text;
    const at = out.indexOf(`\n${heading}\n`);
    if (at < 0) return null;
    if (!counter.test(out)) {
      const afterHeading = at + heading.length + 2;
      out = `${out.slice(0, afterHeading)}\n${label} rewrites 0\n${out.slice(afterHeading)}`;
    }
    out = out.replace(counter, `${label} rewrites ${n}`);
    if (occurrences(out, line) === 0) {
      const m = counter.exec(out);
      const end = m.index + m[0].length + 1;
      out = `${out.slice(0, end)}${line}\n${out.slice(end)}`;
    }
    return out;
  };
}

/** Summary of agent writes by outcome, e.g. {applied: 310, CONFLICT: 2}. */
export function outcomes(writes) {
  const out = {};
  for (const w of writes) out[w.outcome] = (out[w.outcome] ?? 0) + 1;
  return out;
}

/**
 * What is wrong with `text` given what was written to it: lines that must be there exactly once
 * (`once`), lines that must not be there (`absent`), and lines that may be there at most once
 * (`atMostOnce`). Returns a list of problems, each {kind, line, count} with kind "missing",
 * "doubled" or "refused but present"; empty when all hold.
 */
export function lineProblems(text, { once = [], absent = [], atMostOnce = [] }) {
  const counts = new Map();
  for (const l of text.split("\n")) counts.set(l, (counts.get(l) ?? 0) + 1);
  const problems = [];
  for (const line of once) {
    const count = counts.get(line) ?? 0;
    if (count !== 1) problems.push({ kind: count === 0 ? "missing" : "doubled", line, count });
  }
  for (const line of absent) {
    const count = counts.get(line) ?? 0;
    if (count !== 0) problems.push({ kind: "refused but present", line, count });
  }
  for (const line of atMostOnce) {
    const count = counts.get(line) ?? 0;
    if (count > 1) problems.push({ kind: "doubled", line, count });
  }
  return problems;
}

/** Problems counted by file and kind, e.g. {"a.md": {missing: 3}}; each problem is {file, kind}. */
export function problemSummary(problems) {
  const out = {};
  for (const { file, kind } of problems) {
    const f = (out[file] ??= {});
    f[kind] = (f[kind] ?? 0) + 1;
  }
  return out;
}

/** The temporary files of atomic saves (".<name>.<pid>-<n>.tw-tmp") in `folder`. */
export const tempFilesIn = (folder) => fs.readdirSync(folder).filter((n) => /^\..+\.tw-tmp$/.test(n));

/**
 * Keeps what a failed run leaves to look at, under TW_E2E_ARTIFACTS (else a folder in the temporary
 * folder)/`name`: copies of `files` (missing ones skipped) and `records` as JSON. Returns the folder.
 */
export function keepArtifacts(name, files, records) {
  const dir = path.join(process.env.TW_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "tw-e2e-artifacts"), name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const f of files) if (fs.existsSync(f)) fs.copyFileSync(f, path.join(dir, path.basename(f)));
  fs.writeFileSync(path.join(dir, "records.json"), JSON.stringify(records, null, 1));
  return dir;
}
