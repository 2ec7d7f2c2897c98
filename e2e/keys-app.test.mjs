// End to end on the real application under a private Xvfb with a temporary HOME: Enter and Tab
// typed into a list with xdotool continue, indent and end list items, and the autosave writes the
// resulting Markdown to disk.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { appUnderTest, openXdoSession, readText, waitFor } from "./support/real_app.mjs";

const { skip } = appUnderTest();

let s;

after(async () => {
  await s?.close();
});

test("Enter and Tab in a list reach the file on disk after the autosave", { timeout: 90_000 }, async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  s = await openXdoSession({ prefix: "tw-keys-e2e-" });
  const folder = path.join(s.home, "notes-folder");
  fs.mkdirSync(folder);
  const doc = path.join(folder, "list.md");
  fs.writeFileSync(doc, "# List\n\n- one");

  await s.launch(doc);
  if (s.skip) {
    t.skip(s.skip);
    return;
  }
  s.click(700, 300);
  s.key("ctrl+End");

  s.key("Return"); // a new item
  s.type("two");
  s.key("Tab"); // indented under "one" (a list without nested items indents with a tab)
  s.key("Return"); // continues the nested item
  s.type("three");
  s.key("Return");
  s.key("Return"); // the empty nested item moves out a level
  s.type("four");
  s.key("Return");
  s.key("Return"); // the empty top-level item ends the list
  s.type("end");

  const want = "# List\n\n- one\n\t- two\n    - three\n- four\nend";
  await waitFor("the list on disk", () => readText(doc).endsWith("end"), 15000);
  s.shot("keys-app.png");
  assert.equal(readText(doc), want, s.output());
});
