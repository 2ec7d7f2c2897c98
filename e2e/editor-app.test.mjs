// End to end on the real application under a private Xvfb with a temporary HOME: `twick open`
// shows a document, text typed into the window reaches the file on disk through the autosave, and
// a change made to the file from outside shows in the editor (text typed after it is saved
// together with the outside change), and a second document opened from outside takes the keyboard
// without a click. A screenshot of the window is kept in e2e/artifacts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitPageHolds } from "./support/agents.mjs";
import { appUnderTest, openXdoSession, readText, waitFor } from "./support/real_app.mjs";

const { skip } = appUnderTest();

let s;

after(async () => {
  await s?.close();
});

const read = readText;

test("twick open, type, autosave to disk, and an outside change shown in the editor", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-editor-e2e-" });
  const folder = path.join(s.home, "notes-folder");
  fs.mkdirSync(folder);
  const notes = path.join(folder, "notes.md");
  fs.writeFileSync(notes, "# Notes\n");

  // The application is started here so that this test holds its process; `twick open` then hands
  // the document to it over the socket.
  await s.launch(notes);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  s.click(700, 300);
  s.key("ctrl+End");
  s.type("typed in the window");
  await waitFor("the typed text on disk", () => read(notes).includes("typed in the window"), 15000);
  assert.equal(read(notes), "# Notes\ntyped in the window");

  // A change from outside: the clean buffer reloads; text typed afterwards lands after it.
  fs.writeFileSync(notes, "# Notes\n\nchanged outside\n");
  await waitPageHolds(s.home, notes, "# Notes\n\nchanged outside\n");
  s.shot("editor-app.png");
  s.click(700, 300);
  s.key("ctrl+End");
  s.type("after");
  await waitFor("the second edit on disk", () => read(notes).includes("after"), 15000);
  assert.equal(read(notes), "# Notes\n\nchanged outside\nafter", s.output());

  // Another document opened from outside takes the keyboard without a click: the editor focuses
  // it once it is shown.
  const other = path.join(folder, "other.md");
  fs.writeFileSync(other, "# Other\n");
  await s.open(other);
  s.key("ctrl+End");
  s.type("no click");
  await waitFor("the edit of the other document on disk", () => read(other).includes("no click"), 15000);
  assert.equal(read(other), "# Other\nno click", s.output());
  assert.equal(read(notes), "# Notes\n\nchanged outside\nafter");
});
