// Crash test on the real application under a private Xvfb with a temporary HOME: agents keep
// appending to the document that is open and active in the window (their writes land in the
// page's live buffer and reach the disk through its autosave) when the application is killed with
// SIGKILL. Every write acknowledged more than the autosave's longest wait before the kill is on
// disk; after a restart and the next saves into the folder no temporary file of a save is left
// beside the document, not even one that the killed process left behind.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { appUnderTest, endAndRemove, launchWithDocument, readText, sleep, startXvfb, waitFor } from "./support/real_app.mjs";
import {
  connectAgent,
  keepArtifacts,
  lineProblems,
  outcomes,
  problemSummary,
  runAgent,
  socketPathIn,
  tempFilesIn,
} from "./support/agents.mjs";

const { bin, twick, skip } = appUnderTest();

/** How long the agents write before the kill. */
const LOAD_MS = 12_000;
const AGENT_PAUSE_MS = 60;
/** An edit is on disk at most this long after it was made, however long the writes go on. */
const AUTOSAVE_LONGEST_MS = 5_000;
/** Time for a save that fell due to reach the disk (written, flushed and renamed). */
const SAVE_TIME_MS = 1_000;

const AGENTS = ["c1", "c2", "c3", "c4"];

let xvfb;
let display;
const apps = [];
let home;

before(async () => {
  if (skip) return;
  ({ proc: xvfb, display } = await startXvfb());
});

after(async () => {
  await endAndRemove({ apps, homes: [home] });
  xvfb?.kill();
});

test("acknowledged writes survive kill -9 and no temporary file is left", { timeout: 150_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  home = fs.mkdtempSync(path.join(os.tmpdir(), "tw-crash-e2e-"));
  const folder = path.join(fs.realpathSync(home), "notes");
  fs.mkdirSync(folder);
  const live = path.join(folder, "live.md");
  const other = path.join(folder, "other.md");
  fs.writeFileSync(live, `# Live\n\n${AGENTS.map((a) => `## Agent ${a}\n`).join("\n")}`);
  fs.writeFileSync(other, "# Other\n\n## Notes\n");
  const nonce = Math.random().toString(36).slice(2, 8);

  const first = await launchWithDocument({ bin, twick, home, display, doc: live });
  apps.push(first.app);
  if (first.skip) {
    t.skip(first.skip);
    return;
  }
  const socketPath = socketPathIn(home);

  let killed = false;
  const agents = AGENTS.map((name) =>
    runAgent({
      socketPath,
      name,
      nonce,
      target: () => ({ file: live, heading: `Agent ${name}` }),
      running: () => !killed,
      pauseMs: AGENT_PAUSE_MS,
    }),
  );
  await sleep(LOAD_MS);
  assert.equal(first.app.exitCode, null, `the application ended under the load:\n${first.output()}`);
  const killedPid = first.app.pid;
  const exited = new Promise((resolve) => first.app.once("exit", resolve));
  const killedAt = Date.now();
  first.app.kill("SIGKILL");
  killed = true;
  await exited;
  const writes = (await Promise.all(agents)).flat();

  const applied = writes.filter((w) => w.outcome === "applied");
  const due = applied.filter((w) => w.answeredAt < killedAt - AUTOSAVE_LONGEST_MS - SAVE_TIME_MS);
  const recent = applied.filter((w) => !due.includes(w));
  const expectations = {
    once: due.map((w) => w.line),
    // Writes acknowledged shortly before the kill may not have been saved yet, and writes still
    // unanswered when it came may have been applied; neither may be there twice.
    atMostOnce: [...recent, ...writes.filter((w) => w.outcome === "no-answer")].map((w) => w.line),
    absent: writes.filter((w) => w.outcome !== "applied" && w.outcome !== "no-answer").map((w) => w.line),
  };
  const check = (text) => lineProblems(text, expectations).map((p) => ({ file: "live.md", ...p }));
  const afterKill = readText(live);
  const lostAtKill = check(afterKill);
  const leftByKill = tempFilesIn(folder);
  t.diagnostic(
    `writes ${JSON.stringify(outcomes(writes))}; due on disk ${due.length}; ` +
      `problems after the kill ${JSON.stringify(problemSummary(lostAtKill))}; temporary files left by the kill ${leftByKill.length}`,
  );
  const log = path.join(home, ".local/state/com.fenwold.tarnwick/tarnwick.log");
  if (lostAtKill.length > 0) {
    const kept = keepArtifacts("crash", [live, log], { lostAtKill, writes, killedAt });
    t.diagnostic(`the file, the log and every write are kept in ${kept}`);
  }
  assert.ok(due.length >= 50, `only ${due.length} writes were acknowledged long enough before the kill`);
  assert.deepEqual(
    lostAtKill.slice(0, 20),
    [],
    `${lostAtKill.length} problems after the kill ${JSON.stringify(problemSummary(lostAtKill))}; the first ones are listed`,
  );

  // A save cut short by the kill leaves its temporary file, named after the dead process; one such
  // file is put beside the document in case the kill fell between saves.
  const orphan = path.join(folder, `.live.md.${killedPid}-999999.tw-tmp`);
  fs.writeFileSync(orphan, afterKill.slice(0, afterKill.length >> 1));

  // ---- restart ----
  const second = await launchWithDocument({ bin, twick, home, display, doc: live });
  apps.push(second.app);
  assert.ok(!second.skip, second.skip);
  // The next saves into the folder: a section write to a document that is not open (saved by the
  // section engine) and one to the open document (saved by the page's autosave).
  const client = await connectAgent(socketPath);
  const marks = { [other]: `after-restart-other-${nonce}`, [live]: `after-restart-live-${nonce}` };
  for (const [file, line] of Object.entries(marks)) {
    const heading = file === live ? "Agent c1" : "Notes";
    const reply = await client.request("write_section", { path: file, heading, operation: "append", content: line });
    assert.equal(reply.ok, true, `write after the restart: ${JSON.stringify(reply)}`);
  }
  client.close();
  await waitFor(
    "both writes after the restart on disk",
    () => Object.entries(marks).every(([file, line]) => readText(file).includes(line)),
    20_000,
  );
  // The restart itself lost nothing either.
  const afterRestart = check(readText(live));
  assert.deepEqual(
    afterRestart.slice(0, 20),
    [],
    `${afterRestart.length} problems after the restart ${JSON.stringify(problemSummary(afterRestart))}`,
  );
  assert.deepEqual(tempFilesIn(folder), [], `temporary files left beside the document (the kill left ${leftByKill})`);
  assert.equal(second.app.exitCode, null, `the restarted application ended:\n${second.output()}`);
});
