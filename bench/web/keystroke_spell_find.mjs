// Keystrokes with the writing aids at work, in the engine the application ships (WebKitGTK's
// MiniBrowser under Xvfb, driven through WebKitWebDriver, against the IPC double), in a 1 MB
// document opened through the workspace in live mode:
//  "aids": spelling on (the double answers the spell commands at once; misspellings are
//      underlined in view) and the find panel open on a frequent word ("the", matches
//      highlighted and counted);
//  "bare": spelling off and the find panel closed;
// typed in turns in the same page: rounds of ten keys, one a frame, then a pause of 600 ms in
// which the spelling run (400 ms after the last key) and the match count (120 ms) happen. Each
// key's work until its frame; p50 and p95 — target p95 aids within 1.3x of bare.
// Usage: node bench/web/keystroke_spell_find.mjs   (after building web/; needs Xvfb, WebKitWebDriver)
// TW_DIST=<folder> serves another build of the interface than web/dist.

import { openWebKitPage } from "./webkit_page.mjs";
import { STARTUP_RESPONSES } from "../../e2e/support/workspace.mjs";

const SIZE = 1 << 20;
const ROUNDS = 20;
const KEYS = 10;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const f = (x) => x.toFixed(1);

const page = await openWebKitPage({
  window: { width: 1400, height: 900 },
  responses: { ...STARTUP_RESPONSES, capabilities: { agentBridge: true, spellCheck: true } },
});
const { run } = page;
try {
  console.log(`engine: ${page.engine}`);
  const setup = await run(
    `const done = arguments[arguments.length - 1];
    const size = arguments[0];
    // Prose with headings, lists, links and code, with a few of the double's misspellings
    // ("teh", "recieve", "wrod") in every paragraph.
    const sentences = [
      "The quick brown fox jumps over the lazy dog while teh farmer watches from the porch.",
      "We will recieve the parcel at the station before the evening train leaves the town.",
      "Every wrod of the report was checked against the notes taken during the meeting.",
      "See the [manual](docs/manual.md) and the \`config\` file for the rest of the details.",
    ];
    const parts = [];
    let len = 0;
    for (let i = 0; len < size; i++) {
      const block = i % 7 === 0 ? "## Section " + i + " of the document\\n\\n" : i % 11 === 0 ? "- the first item\\n- the second item\\n\\n" : sentences[i % 4] + " " + sentences[(i + 1) % 4] + " " + sentences[(i + 2) % 4] + "\\n\\n";
      parts.push(block);
      len += block.length;
    }
    const text = parts.join("").slice(0, size);
    const w = window.__twWorkspace;
    w.disk({ "/w/proj/big.md": text }, ["/w/proj"]);
    (async () => {
      await w.ws.openPath("/w/proj/big.md", { pin: true });
      const until = (cond, what) => new Promise((ok, fail) => {
        const end = performance.now() + 30000;
        const step = () => (cond() ? ok() : performance.now() > end ? fail(new Error("timed out: " + what)) : requestAnimationFrame(step));
        step();
      });
      await until(() => w.editor() && w.editor().docPath() === "/w/proj/big.md", "the document");
      const view = w.editor().view;
      view.dispatch({ selection: { anchor: 0 }, scrollIntoView: true });
      window.__frames = (k) => new Promise((ok) => { const step = () => (k-- <= 0 ? ok() : requestAnimationFrame(step)); step(); });
      window.__pause = (ms) => new Promise((ok) => setTimeout(ok, ms));
      window.__until = until;
      const findField = () => view.dom.querySelector(".cm-panels input[main-field]");
      // Both aids on, or both off.
      window.__aids = async (on) => {
        await window.__twDouble.invoke("patch_settings", { patch: { check_spelling: on } });
        if (on) {
          if (!findField()) w.runCommand("edit.find");
          await until(() => findField(), "the find panel");
          const field = findField();
          field.value = "the";
          field.dispatchEvent(new Event("input", { bubbles: true }));
          await until(() => view.dom.querySelector(".cm-searchMatch"), "highlighted matches");
          // Opening the panel counts the whole document; typing starts once the count is shown.
          await until(() => { const c = view.dom.querySelector(".tw-find-count"); return c && !c.hidden && c.textContent !== ""; }, "the match count");
          await until(() => view.dom.querySelector(".tw-spell-miss"), "underlined misspellings");
        } else {
          const close = view.dom.querySelector('.cm-panels button[name="close"]');
          if (close) close.click();
          await until(() => !findField(), "the find panel closed");
          await until(() => !view.dom.querySelector(".tw-spell-miss"), "no underlines");
        }
        view.focus();
        await window.__frames(3);
      };
      done({ len: view.state.doc.length });
    })().catch((e) => done("failed: " + e));`,
    [SIZE],
  );
  if (typeof setup === "string") throw new Error(setup);
  console.log(`document: ${setup.len} characters`);

  const typeRound = (side, n) =>
    run(
      `const done = arguments[arguments.length - 1];
      const [side, n] = arguments;
      const w = window.__twWorkspace;
      (async () => {
        await window.__aids(side === "aids");
        const view = w.editor().view;
        // The end of the first paragraph (line 3), close to its underlines but not touching them.
        let at = view.state.doc.line(3).to;
        const out = [];
        for (let i = 0; i < n; i++) {
          let frameStart = 0;
          requestAnimationFrame(() => (frameStart = performance.now()));
          const t0 = performance.now();
          view.dispatch({ changes: { from: at, insert: i % 5 === 4 ? " " : "x" }, selection: { anchor: at + 1 }, userEvent: "input.type" });
          at++;
          const sync = performance.now() - t0;
          await new Promise((ok) => requestAnimationFrame(() => { void document.documentElement.offsetHeight; ok(); }));
          out.push(sync + (performance.now() - frameStart));
        }
        // The pause after typing: the spelling run and the match count happen in it.
        await window.__pause(600);
        const marks = view.dom.querySelectorAll(".tw-spell-miss").length;
        const matches = view.dom.querySelectorAll(".cm-searchMatch").length;
        done({ out, marks, matches });
      })().catch((e) => done("failed: " + e));`,
      [side, n],
    );

  const keys = { aids: [], bare: [] };
  const seen = { aids: { marks: 0, matches: 0 }, bare: { marks: 0, matches: 0 } };
  // Warm-up rounds, not counted.
  for (const side of ["bare", "aids"]) {
    const r = await typeRound(side, KEYS);
    if (typeof r === "string") throw new Error(r);
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of round % 2 === 0 ? ["aids", "bare"] : ["bare", "aids"]) {
      const r = await typeRound(side, KEYS);
      if (typeof r === "string") throw new Error(r);
      keys[side].push(...r.out);
      seen[side].marks = Math.max(seen[side].marks, r.marks);
      seen[side].matches = Math.max(seen[side].matches, r.matches);
    }
  }
  if (seen.aids.marks === 0 || seen.aids.matches === 0) throw new Error(`the aids were not at work: ${JSON.stringify(seen.aids)}`);
  if (seen.bare.marks !== 0 || seen.bare.matches !== 0) throw new Error(`the bare side had aids at work: ${JSON.stringify(seen.bare)}`);
  const p95 = { aids: pct(keys.aids, 95), bare: pct(keys.bare, 95) };
  console.log(
    `keystroke in 1 MB, work until its frame (${keys.aids.length} keys each): spelling on + find "the" open p50 ${f(pct(keys.aids, 50))} ms p95 ${f(p95.aids)} ms (up to ${seen.aids.marks} underlines, ${seen.aids.matches} highlighted matches in view); both off p50 ${f(pct(keys.bare, 50))} ms p95 ${f(p95.bare)} ms; p95 ratio ${(p95.aids / p95.bare).toFixed(2)} (target <= 1.3)`,
  );
  process.exitCode = p95.aids / p95.bare <= 1.3 ? 0 : 1;
} finally {
  await page.close();
}
