// Soak test on the real application under a private Xvfb with a temporary HOME: for half a minute
// four agents append lines under their own headings over the socket, to a document that is open
// and active in the window (the page's live buffer, saved by its autosave) and to one that is not
// open (the section engine on disk), while an outside program appends to both files (`>>`) and
// rewrites them in place (truncate and write, as formatters do). Once the load has stopped and the
// application has settled, every acknowledged write and every outside line is in its file exactly
// once and in its place; a write the application refused is not in the file.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, logPathIn, openXdoSession, readText, sleep } from "./support/real_app.mjs";
import {
  appendLine,
  connectAgent,
  keepArtifacts,
  lineProblems,
  occurrences,
  outcomes,
  problemSummary,
  rewriteInPlace,
  rewriterChange,
  runAgent,
  socketPathIn,
} from "./support/agents.mjs";

const { skip } = appUnderTest();

/** How long the agents and the outside writer run. */
const LOAD_MS = 30_000;
/** Pauses between one agent's writes and between the outside writer's steps. */
const AGENT_PAUSE_MS = 60;
const OUTSIDE_PAUSE_MS = 40;
/** The bound on settling after the load: outside changes merged, the last autosave done. */
const SETTLE_MS = 20_000;
/** Settled means: the open document's buffer equals its file and nothing changed for this long
 * (longer than the autosave delay and the debounce of outside changes together). */
const QUIET_MS = 2_500;

const AGENTS = ["a1", "a2", "a3", "a4"];
const OUTSIDE_HEADING = "## Outside";

let s;

after(async () => {
  await s?.close();
});

/** A document with a section per agent and the outside writer's section in the middle; the last
 * section is an agent's, so its appends and the outside appends meet at the end of the file. */
const documentText = (title) =>
  `# ${title}\n\n## Agent a1\n\n## Agent a2\n\n${OUTSIDE_HEADING}\n\n## Agent a3\n\n## Agent a4\n`;

/** The heading line each line of `text` stands under. */
function sectionOfLines(text) {
  const at = new Map();
  let heading = null;
  for (const l of text.split("\n")) {
    if (/^#{1,6} /.test(l)) heading = l;
    else if (l !== "") at.set(l, heading);
  }
  return at;
}

test("nothing acknowledged is lost under four agents and outside writers", { timeout: 150_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-soak-e2e-" });
  const home = s.home;
  const folder = path.join(fs.realpathSync(home), "notes");
  fs.mkdirSync(folder);
  const live = path.join(folder, "live.md");
  const shelf = path.join(folder, "shelf.md");
  fs.writeFileSync(live, documentText("Live"));
  fs.writeFileSync(shelf, documentText("Shelf"));
  const docs = [live, shelf];
  const nonce = Math.random().toString(36).slice(2, 8);

  await s.launch(live);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  const app = s.app;
  const socketPath = socketPathIn(home);

  // ---- the load ----
  const started = Date.now();
  const running = () => Date.now() - started < LOAD_MS;
  // Each agent alternates between the two documents, always under its own heading.
  const agents = AGENTS.map((name, i) =>
    runAgent({
      socketPath,
      name,
      nonce,
      target: (n) => ({ file: docs[(i + n) % 2], heading: `Agent ${name}` }),
      running,
      pauseMs: AGENT_PAUSE_MS,
    }),
  );
  // One outside writer, so outside programs never race each other: it appends to a file and
  // rewrites the other in place, in turns.
  const outside = { [live]: [], [shelf]: [] };
  const rewrites = { [live]: 0, [shelf]: 0 };
  const skippedRewrites = { [live]: 0, [shelf]: 0 };
  const label = (file) => `fmt-${path.basename(file, ".md")}-${nonce}`;
  const outsideWriter = (async () => {
    const steps = [
      [live, "append"],
      [shelf, "rewrite"],
      [shelf, "append"],
      [live, "rewrite"],
    ];
    for (let n = 0; running(); n++) {
      const [file, kind] = steps[n % steps.length];
      const line = `outside-${kind}-${path.basename(file, ".md")}-${String(n).padStart(4, "0")}-${nonce}`;
      let written = true;
      if (kind === "append") appendLine(file, line);
      else written = rewriteInPlace(file, rewriterChange(OUTSIDE_HEADING, label(file), rewrites[file] + 1, line));
      if (written) {
        if (kind === "rewrite") rewrites[file]++;
        outside[file].push({ line, kind });
      } else {
        // The file lost the section the rewriter works in; the checks below tell what took it.
        skippedRewrites[file]++;
      }
      await sleep(OUTSIDE_PAUSE_MS);
    }
  })();
  const writes = (await Promise.all(agents)).flat();
  await outsideWriter;
  const loadEnded = Date.now();
  assert.equal(app.exitCode, null, `the application ended during the load:\n${s.output()}`);

  // ---- settling ----
  // The open document's buffer is read through the socket (the page answers from it): once it
  // equals the file, every outside change is merged and the last autosave is done; the state then
  // must hold, with the files unchanged, for longer than an autosave takes to fall due.
  const observer = await connectAgent(socketPath);
  const expectedIn = (file) => [
    ...writes.filter((w) => w.file === file && w.outcome === "applied").map((w) => w.line),
    ...outside[file].map((o) => o.line),
  ];
  let settled = false;
  let bufferSaved = false;
  let quietSince = null;
  let last = null;
  for (const end = Date.now() + SETTLE_MS; Date.now() < end; await sleep(200)) {
    const texts = docs.map(readText);
    const buffer = await observer.request("read_section", { path: live });
    const complete = docs.every((file, i) => lineProblems(texts[i], { once: expectedIn(file) }).length === 0);
    const saved = buffer.ok && buffer.data.content === texts[0];
    bufferSaved = saved;
    const key = texts.join("\0");
    if (!complete || !saved || key !== last || quietSince === null) {
      quietSince = complete && saved ? Date.now() : null;
      last = key;
      continue;
    }
    if (Date.now() - quietSince >= QUIET_MS) {
      settled = true;
      break;
    }
  }
  observer.close();
  const settleMs = Date.now() - loadEnded;

  // ---- what the files hold ----
  const report = {};
  const problems = [];
  for (const file of docs) {
    const name = path.basename(file);
    const text = readText(file);
    const mine = writes.filter((w) => w.file === file);
    const refused = mine.filter((w) => w.outcome !== "applied" && w.outcome !== "no-answer");
    report[name] = {
      agents: outcomes(mine),
      outside: outside[file].length,
      rewrites: rewrites[file],
      rewritesWithoutTheirSection: skippedRewrites[file],
      bytes: Buffer.byteLength(text),
    };
    for (const p of lineProblems(text, {
      once: expectedIn(file),
      absent: refused.map((w) => w.line),
      atMostOnce: mine.filter((w) => w.outcome === "no-answer").map((w) => w.line),
    })) {
      problems.push({ file: name, ...p });
    }
    // Every line stands where it was put: an agent's under its heading, an outside rewriter's in
    // the outside section, an outside append at the end (the last agent's section).
    const where = sectionOfLines(text);
    const wanted = [
      ...mine.filter((w) => w.outcome === "applied").map((w) => [w.line, `## Agent ${w.line.split("-")[0]}`]),
      ...outside[file].map((o) => [o.line, o.kind === "rewrite" ? OUTSIDE_HEADING : "## Agent a4"]),
    ];
    for (const [line, heading] of wanted) {
      if (where.has(line) && where.get(line) !== heading) {
        problems.push({ file: name, kind: "misplaced", line, under: where.get(line), expected: heading });
      }
    }
    // The rewriter's counter was replaced, not added to: one line, with its last value.
    const counter = `${label(file)} rewrites ${rewrites[file]}`;
    const counters = text.split("\n").filter((l) => l.startsWith(`${label(file)} rewrites `));
    if (counters.length !== 1 || counters[0] !== counter) {
      problems.push({ file: name, kind: "rewrite counter", expected: counter, found: counters });
    }
  }
  t.diagnostic(
    `load ${loadEnded - started} ms, settled ${settled} after ${settleMs} ms ` +
      `(the open document's buffer ${bufferSaved ? "equals" : "differs from"} its file): ${JSON.stringify(report)}`,
  );
  const conflicts = writes.filter((w) => w.outcome === "CONFLICT").length;
  t.diagnostic(`agent writes answered CONFLICT: ${conflicts}`);
  // One example of each kind of refusal (CONFLICT carries the whole section; only its code is shown).
  const refusals = new Map();
  for (const w of writes.filter((w) => w.error)) {
    const { code, params } = w.error;
    const key = JSON.stringify([path.basename(w.file), code, code === "CONFLICT" ? undefined : params]);
    refusals.set(key, w.line);
  }
  for (const [what, line] of refusals) t.diagnostic(`refused: ${what} (e.g. ${line})`);
  if (problems.length > 0 || !settled) {
    const kept = keepArtifacts("soak", [...docs, logPathIn(home)], { problems, writes, outside, rewrites, started });
    t.diagnostic(`the files, the log and every write are kept in ${kept}`);
  }
  assert.deepEqual(
    problems.slice(0, 20),
    [],
    `${problems.length} problems ${JSON.stringify(problemSummary(problems))}; the first ones are listed`,
  );
  assert.ok(settled, "the open document's buffer and file did not settle");
  // The load was real: both documents took many acknowledged writes and outside changes.
  for (const file of docs) {
    const applied = writes.filter((w) => w.file === file && w.outcome === "applied").length;
    assert.ok(applied >= 50, `only ${applied} acknowledged writes to ${path.basename(file)}`);
    assert.ok(outside[file].length >= 50, `only ${outside[file].length} outside changes to ${path.basename(file)}`);
  }
  assert.equal(app.exitCode, null, "the application ended");
  // Nothing of one document leaked into the other.
  for (const w of writes) {
    const other = docs.find((d) => d !== w.file);
    assert.equal(occurrences(readText(other), w.line), 0, `${w.line} is in ${path.basename(other)}`);
  }
});
