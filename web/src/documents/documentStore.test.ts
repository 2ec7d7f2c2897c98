import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { decodeText, encodeText } from "./codec";
import { DocumentStore, UnsavedChangesError } from "./documentStore";
import { installFakeDisk, type FakeDisk } from "./fakeDisk";
import { setActiveEditor, type EditorHandle } from "../editor/handle";
import { planSectionWrite } from "../lib/sections";

/** Lets every pending promise chain (the double answers after a microtask) run out. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

// The merge library loads on first need; load it once up front so that its first import does not
// outlast the waits below.
beforeAll(async () => {
  await import("diff-match-patch");
});

let double: IpcDouble;
let disk: FakeDisk;
let clock: ManualScheduler;
let docs: DocumentStore;

beforeEach(() => {
  double = createIpcDouble();
  setIpcBackend(double);
  disk = installFakeDisk(double, { "/w/a.md": "alpha\n", "/w/b.md": "beta\n" });
  clock = manualScheduler(1_000_000);
  docs = new DocumentStore(clock);
  notices.clear();
});

afterEach(() => notices.clear());

// The autosave's writes are guarded (see the outside-change tests); the texts and paths are what matter here.
const writes = () => double.callsOf("write_file").map(({ args }) => { const { guard: _guard, ...rest } = args as Record<string, unknown>; return rest; });

describe("codec", () => {
  it.each([
    ["plain", "a\nb", { text: "a\nb", eol: "\n", bom: false }, "a\nb"],
    ["BOM and CRLF", "\uFEFFa\r\nb\r\n", { text: "a\nb\n", eol: "\r\n", bom: true }, "\uFEFFa\r\nb\r\n"],
    ["mixed endings become CRLF", "a\r\nb\nc", { text: "a\nb\nc", eol: "\r\n", bom: false }, "a\r\nb\r\nc"],
    ["a lone CR stays", "a\rb\n", { text: "a\rb\n", eol: "\n", bom: false }, "a\rb\n"],
    ["only the first BOM is taken", "\uFEFF\uFEFFx", { text: "\uFEFFx", eol: "\n", bom: true }, "\uFEFF\uFEFFx"],
  ])("%s", (_name, raw, decoded, written) => {
    const d = decodeText(raw);
    expect(d).toEqual(decoded);
    expect(encodeText(d.text, d.eol, d.bom)).toBe(written);
  });
});

describe("autosave", () => {
  it("writes once, 1,500 ms after the last edit", async () => {
    await docs.openFile("/w/a.md");
    docs.onEdit("alpha\nx");
    clock.advance(1400);
    docs.onEdit("alpha\nxy");
    clock.advance(1499);
    await settle();
    expect(writes()).toEqual([]);
    clock.advance(1);
    await settle();
    expect(writes()).toEqual([{ path: "/w/a.md", content: "alpha\nxy" }]);
    expect(docs.state.dirty).toBe(false);
    expect(docs.state.lastSavedAt).toBe(1_000_000 + 2900);
    clock.advance(10_000);
    await settle();
    expect(writes()).toHaveLength(1);
  });

  it("round-trips a BOM + CRLF document: opening writes nothing, an edit writes both back", async () => {
    disk.files.set("/w/c.md", "\uFEFFone\r\ntwo\r\n");
    const text = await docs.openFile("/w/c.md");
    expect(text).toBe("one\ntwo\n");
    expect(docs.state).toMatchObject({ bom: true, eol: "\r\n", dirty: false });
    await docs.flush();
    expect(writes()).toEqual([]);
    docs.onEdit("one\ntwo\nthree");
    await docs.flush();
    expect(disk.files.get("/w/c.md")).toBe("\uFEFFone\r\ntwo\r\nthree");
  });

  it("keeps edits made while a save is in flight dirty and saves them later", async () => {
    await docs.openFile("/w/a.md");
    const release = disk.hold("/w/a.md");
    docs.onEdit("v1");
    clock.advance(1500);
    await settle();
    docs.onEdit("v2");
    release();
    await settle();
    expect(disk.files.get("/w/a.md")).toBe("v1");
    expect(docs.state).toMatchObject({ savedContent: "v1", currentContent: "v2", dirty: true });
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/a.md")).toBe("v2");
    expect(docs.state.dirty).toBe(false);
  });

  it("saves a buffer edited back to its former text while a slow write outlasted the autosave", async () => {
    await docs.openFile("/w/a.md");
    const release = disk.hold("/w/a.md");
    docs.onEdit("v1");
    clock.advance(1500);
    await settle();
    // Undone to the text last saved while the write of "v1" is still under way, and that write
    // outlasts the next autosave (which finds nothing to save yet).
    docs.onEdit("alpha\n");
    clock.advance(1500);
    await settle();
    release();
    await settle();
    expect(docs.state).toMatchObject({ savedContent: "v1", currentContent: "alpha\n", dirty: true });
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/a.md")).toBe("alpha\n");
    expect(docs.state.dirty).toBe(false);
  });

  it("a failed write sets the error and keeps the buffer dirty; the next success clears it", async () => {
    await docs.openFile("/w/a.md");
    disk.failWrites("/w/a.md", { code: "WRITE_FAILED", params: { path: "/w/a.md", detail: "disk full" } });
    docs.onEdit("changed");
    await docs.flush();
    expect(docs.state.saveError).toBe("Failed to write /w/a.md: disk full");
    expect(docs.state.dirty).toBe(true);
    disk.failWrites("/w/a.md", null);
    await docs.flush();
    expect(docs.state).toMatchObject({ saveError: null, dirty: false });
  });

  describe("an edit reported as the editor's text, read only when needed", () => {
    /** A text that counts how often it is turned into a string. */
    const editorText = (text: string) => {
      const t = { reads: 0, length: text.length, toString: () => (t.reads++, text) };
      return t;
    };

    it.each([
      // name, edit, whether the buffer is dirty, reads needed to know it
      ["a longer text", "alpha\nmore", true, 0],
      ["a shorter text", "alp", true, 0],
      ["the same length, other characters", "alpha!", true, 1],
      ["the text on disk again", "alpha\n", false, 1],
    ])("%s", async (_name, edit, dirty, reads) => {
      await docs.openFile("/w/a.md");
      const text = editorText(edit);
      docs.onEdit(text);
      expect(text.reads).toBe(reads);
      expect(docs.state.dirty).toBe(dirty);
      expect(docs.state.currentContent).toBe(edit);
      docs.dismissSaveError(); // another state carrying the same text
      expect(docs.state.currentContent).toBe(edit);
      expect(text.reads).toBe(1);
      clock.advance(1500);
      await settle();
      expect(writes()).toEqual(dirty ? [{ path: "/w/a.md", content: edit }] : []);
      expect(docs.state).toMatchObject({ savedContent: dirty ? edit : "alpha\n", currentContent: edit, dirty: false });
    });

    it("keeps an unread text through other changes of the state, and saves what was typed last", async () => {
      await docs.openFile("/w/a.md");
      const first = editorText("alpha\nx");
      const last = editorText("alpha\nxy");
      docs.onEdit(first);
      docs.onEdit(last);
      docs.dismissSaveError();
      expect(first.reads + last.reads).toBe(0);
      await docs.flush();
      expect(writes()).toEqual([{ path: "/w/a.md", content: "alpha\nxy" }]);
      expect(first.reads).toBe(0);
      expect(docs.state).toMatchObject({ savedContent: "alpha\nxy", dirty: false });
    });
  });

  it("saves every edit within the maximum wait while edits keep coming faster than the debounce", async () => {
    await docs.openFile("/w/a.md");
    const start = clock.now();
    const madeAt: number[] = [];
    const savedIndex = () => {
      const m = /^edit (\d+)$/.exec(disk.files.get("/w/a.md") ?? "");
      return m ? Number(m[1]) : -1;
    };
    // One edit a second for 20 seconds; the 1,500 ms debounce alone would never fire.
    for (let i = 0; i < 20; i++) {
      madeAt.push(clock.now());
      docs.onEdit(`edit ${i}`);
      for (let step = 0; step < 10; step++) {
        clock.advance(100);
        await settle();
        // Every edit made at least 5 s ago is on disk (or a later one is).
        const due = madeAt.filter((t) => t <= clock.now() - 5000).length - 1;
        expect(savedIndex(), `at ${clock.now() - start} ms`).toBeGreaterThanOrEqual(due);
      }
    }
    expect(writes().length).toBeGreaterThanOrEqual(4);
    // Once the edits stop, the last one is saved by the debounce as before.
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/a.md")).toBe("edit 19");
    expect(docs.state.dirty).toBe(false);
  });

  it("applies a save's completion only to the document version it saved", async () => {
    await docs.openFile("/w/a.md");
    const release = disk.hold("/w/a.md");
    docs.onEdit("edited a");
    const saving = docs.flush();
    await settle();
    // Another document becomes active while the write is under way.
    docs.adoptDisk("/w/b.md", "beta\n", "open");
    docs.onEdit("edited b");
    release();
    await saving;
    expect(disk.files.get("/w/a.md")).toBe("edited a");
    expect(docs.state).toMatchObject({
      path: "/w/b.md",
      savedContent: "beta\n",
      currentContent: "edited b",
      dirty: true,
      lastSavedAt: null,
    });
  });
});

describe("leaving a document whose save failed", () => {
  it("refuses the switch with the save-error notice and keeps the edits; works once saving works", async () => {
    await docs.openFile("/w/a.md");
    disk.failWrites("/w/a.md", { code: "WRITE_FAILED", params: { path: "/w/a.md", detail: "read-only" } });
    docs.onEdit("precious");
    await expect(docs.openFile("/w/b.md")).rejects.toBeInstanceOf(UnsavedChangesError);
    expect(docs.state).toMatchObject({ path: "/w/a.md", currentContent: "precious", dirty: true });
    expect(notices.notices.map((n) => n.msg)).toContain("Save failed: Failed to write /w/a.md: read-only");
    expect(double.callsOf("read_file").map((c) => c.args.path)).toEqual(["/w/a.md"]);

    disk.failWrites("/w/a.md", null);
    await docs.openFile("/w/b.md");
    expect(disk.files.get("/w/a.md")).toBe("precious");
    expect(docs.state.path).toBe("/w/b.md");
  });

  it("refuses re-reading the active document over edits it could not save", async () => {
    await docs.openFile("/w/a.md");
    disk.failWrites("/w/a.md", { code: "WRITE_FAILED", params: { path: "/w/a.md", detail: "read-only" } });
    docs.onEdit("precious");
    const version = docs.state.docVersion;
    await expect(docs.openFile("/w/a.md")).rejects.toBeInstanceOf(UnsavedChangesError);
    expect(docs.state).toMatchObject({ path: "/w/a.md", currentContent: "precious", dirty: true, docVersion: version });
    expect(docs.state.saveError).toBe("Failed to write /w/a.md: read-only");

    disk.failWrites("/w/a.md", null);
    expect(await docs.openFile("/w/a.md")).toBe("precious");
    expect(disk.files.get("/w/a.md")).toBe("precious");
  });
});

describe("switching documents", () => {
  it("saves keystrokes that reached the document being left while the next one was read", async () => {
    await docs.openFile("/w/a.md");
    double.respond("read_file", (args: Record<string, unknown>) => {
      const path = String(args.path);
      if (path === "/w/b.md") docs.onEdit("alpha\ntyped during the switch");
      return { path, content: disk.files.get(path) };
    });
    expect(await docs.openFile("/w/b.md")).toBe("beta\n");
    expect(disk.files.get("/w/a.md")).toBe("alpha\ntyped during the switch");
    expect(docs.state).toMatchObject({ path: "/w/b.md", currentContent: "beta\n", dirty: false });
  });
});

describe("the write queue", () => {
  it("runs writes one at a time in the order asked, past failures", async () => {
    const order: string[] = [];
    let inFlight = 0;
    double.respond("write_file", async (args) => {
      inFlight++;
      expect(inFlight).toBe(1);
      await new Promise((r) => setTimeout(r, 1));
      order.push(String(args.content));
      inFlight--;
      if (args.content === "2") throw { code: "WRITE_FAILED", params: { path: "p", detail: "x" } };
      return null;
    });
    const results = await Promise.all([
      docs.saveText("/p", "1"),
      docs.saveText("/p", "2"),
      docs.saveText("/p", "3"),
    ]);
    expect(order).toEqual(["1", "2", "3"]);
    expect(results).toEqual([true, false, true]);
  });
});

describe("watching", () => {
  it("holds one watch for the active path and moves it with the document", async () => {
    await docs.openFile("/w/a.md");
    await docs.openFile("/w/a.md");
    await docs.openFile("/w/b.md");
    docs.repath("/w/c.md");
    docs.clear();
    await settle();
    const seq = double.calls
      .filter((c) => c.cmd === "watch_file" || c.cmd === "unwatch_file")
      .map((c) => `${c.cmd === "watch_file" ? "+" : "-"}${c.args.path}`);
    expect(seq).toEqual(["+/w/a.md", "-/w/a.md", "+/w/b.md", "-/w/b.md", "+/w/c.md", "-/w/c.md"]);
    expect(docs.state.path).toBeNull();
    expect(docs.state.docVersion).toBe(4);
  });
});

describe("outside changes", () => {
  async function change(path: string, content: string | null): Promise<void> {
    if (content === null) disk.files.delete(path);
    else disk.files.set(path, content);
    docs.handleFileChanged({ path, exists: content !== null });
    clock.advance(300);
    await settle();
  }
  const noticeKeys = () => notices.notices.map((n) => n.msg);

  it("reloads a clean buffer without a notice", async () => {
    await docs.openFile("/w/a.md");
    await change("/w/a.md", "alpha\nfrom agent\n");
    expect(docs.state).toMatchObject({ currentContent: "alpha\nfrom agent\n", dirty: false });
    expect(notices.notices).toEqual([]);
  });

  it("merges a non-overlapping change into a dirty buffer and saves it 1,500 ms later", async () => {
    disk.files.set("/w/m.md", "one\ntwo\nthree\nfour\nfive\nsix\n");
    await docs.openFile("/w/m.md");
    docs.onEdit("ONE\ntwo\nthree\nfour\nfive\nsix\n");
    await change("/w/m.md", "one\ntwo\nthree\nfour\nfive\nSIX\n");
    expect(docs.state).toMatchObject({
      savedContent: "one\ntwo\nthree\nfour\nfive\nSIX\n",
      currentContent: "ONE\ntwo\nthree\nfour\nfive\nSIX\n",
      dirty: true,
    });
    expect(notices.notices).toEqual([]);
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/m.md")).toBe("ONE\ntwo\nthree\nfour\nfive\nSIX\n");
  });

  it("brings in an outside change still in its debounce before an autosave writes over it", async () => {
    disk.files.set("/w/m.md", "one\ntwo\nthree\nfour\nfive\nsix\n");
    await docs.openFile("/w/m.md");
    docs.onEdit("ONE\ntwo\nthree\nfour\nfive\nsix\n");
    clock.advance(1400);
    disk.files.set("/w/m.md", "one\ntwo\nthree\nfour\nfive\nSIX\n");
    docs.handleFileChanged({ path: "/w/m.md", exists: true });
    // The autosave falls due 100 ms into the change's 300 ms debounce.
    clock.advance(100);
    await settle();
    expect(disk.files.get("/w/m.md")).toBe("ONE\ntwo\nthree\nfour\nfive\nSIX\n");
    expect(docs.state).toMatchObject({ currentContent: "ONE\ntwo\nthree\nfour\nfive\nSIX\n", dirty: false });
  });

  it.each([
    ["a clean buffer", false],
    ["a buffer holding an agent's write", true],
  ])("does not take in a file emptied for a moment by an in-place rewrite (%s)", async (_name, dirty) => {
    disk.files.set("/w/r.md", "# R\n\none\n");
    await docs.openFile("/w/r.md");
    if (dirty) docs.onEdit("# R\n\none\nagent\n");
    // The rewriter truncates the file; its new text lands before the second look.
    disk.files.set("/w/r.md", "");
    docs.handleFileChanged({ path: "/w/r.md", exists: true });
    clock.advance(300);
    await settle();
    expect(docs.state.currentContent).toBe(dirty ? "# R\n\none\nagent\n" : "# R\n\none\n");
    disk.files.set("/w/r.md", "# R\n\nONE\n");
    clock.advance(300);
    await settle();
    expect(docs.state.currentContent).toBe(dirty ? "# R\n\nONE\nagent\n" : "# R\n\nONE\n");
    expect(notices.notices).toEqual([]);
  });

  it("takes in a file that stays empty", async () => {
    await docs.openFile("/w/a.md");
    await change("/w/a.md", "");
    clock.advance(300);
    await settle();
    expect(docs.state).toMatchObject({ currentContent: "", dirty: false });
  });

  it("brings in an outside change whose notice has not come yet when the guarded save finds it, then saves", async () => {
    disk.files.set("/w/m.md", "one\ntwo\n");
    await docs.openFile("/w/m.md");
    docs.onEdit("ONE\ntwo\n");
    // An outside append lands just before the autosave; its notification is still on its way.
    disk.files.set("/w/m.md", "one\ntwo\nthree\n");
    clock.advance(1500);
    await settle();
    clock.advance(300);
    await settle();
    expect(double.callsOf("write_file").length).toBe(2);
    expect(disk.files.get("/w/m.md")).toBe("ONE\ntwo\nthree\n");
    expect(docs.state).toMatchObject({ currentContent: "ONE\ntwo\nthree\n", dirty: false, saveError: null });
    expect(notices.notices).toEqual([]);
  });

  describe("an agent's write in the buffer and an outside append", () => {
    const DOC = "# Plan\n\nintro\n\n## Notes\n\nfirst note\n\n## Log\n\nstart\n";
    /** The text an agent's append to the "Notes" section makes of a buffer. */
    const agentAppend = (text: string, content: string) => {
      const plan = planSectionWrite(text, { heading: "Notes", operation: "append", content, baseHash: null });
      if ("code" in plan) throw new Error(plan.code);
      return plan.newText;
    };

    it.each([
      ["LF", "", DOC],
      ["BOM and CRLF", "\uFEFF", DOC.replace(/\n/g, "\r\n")],
    ])("keeps both when the agent's text is long (%s)", async (_name, bom, raw) => {
      for (const size of [600, 5_000, 100_000]) {
        disk.files.set("/w/p.md", bom + raw);
        await docs.openFile("/w/p.md");
        const written = "agent ".repeat(Math.ceil(size / 6)).slice(0, size).trim();
        const buffer = agentAppend(DOC, written);
        docs.onEdit(buffer);
        await change("/w/p.md", disk.files.get("/w/p.md") + "appended outside" + (bom ? "\r\n" : "\n"));
        const expected = buffer + "appended outside\n";
        expect(docs.state, `size ${size}`).toMatchObject({ currentContent: expected, dirty: true });
        expect(notices.notices).toEqual([]);
        await docs.flush();
        const onDisk = bom + (bom ? expected.replace(/\n/g, "\r\n") : expected);
        expect(disk.files.get("/w/p.md") === onDisk, `size ${size}`).toBe(true);
        docs.clear();
      }
    });

    it("loses none of an agent's writes every 50 ms while the file is appended to every 200 ms", async () => {
      disk.files.set("/w/p.md", DOC);
      await docs.openFile("/w/p.md");
      const agentLines: string[] = [];
      const outsideLines: string[] = [];
      for (let tick = 0; tick < 200; tick++) {
        const line = `agent write ${tick} `.padEnd(60, "·");
        agentLines.push(line);
        docs.onEdit(agentAppend(docs.state.currentContent, line));
        if (tick % 4 === 3) {
          const line = `outside ${tick}`;
          outsideLines.push(line);
          disk.files.set("/w/p.md", disk.files.get("/w/p.md") + line + "\n");
          docs.handleFileChanged({ path: "/w/p.md", exists: true });
        }
        clock.advance(50);
        await settle();
      }
      clock.advance(2000);
      await settle();
      await docs.flush();
      const onDisk = disk.files.get("/w/p.md")!;
      expect(onDisk).toBe(docs.state.currentContent);
      expect(agentLines.filter((l) => !onDisk.includes(l + "\n"))).toEqual([]);
      expect(outsideLines.filter((l) => !onDisk.includes(l + "\n"))).toEqual([]);
      // The agent's lines stay in their section, in the order written.
      const notes = onDisk.slice(onDisk.indexOf("## Notes"), onDisk.indexOf("## Log"));
      expect(notes.split("\n").filter((l) => l.startsWith("agent write"))).toEqual(agentLines);
      expect(notices.notices).toEqual([]);
    });
  });

  it("shows the disk text and the conflict notice, offering the agent-edit undo", async () => {
    await docs.openFile("/w/a.md");
    docs.onEdit("mine entirely");
    await change("/w/a.md", "theirs entirely, nothing alike\n");
    expect(docs.state).toMatchObject({ currentContent: "theirs entirely, nothing alike\n", dirty: false });
    const n = notices.notices.find((x) => x.key === "doc:/w/a.md")!;
    expect(n.msg).toBe("The file was updated externally; recover your unsaved input with Ctrl+Z");
    expect(n.action?.command).toBe("edit.undoAgentEdit");
  });

  it("debounces bursts and is not cancelled by events for other files", async () => {
    await docs.openFile("/w/a.md");
    disk.files.set("/w/a.md", "v2");
    docs.handleFileChanged({ path: "/w/a.md", exists: true });
    clock.advance(200);
    docs.handleFileChanged({ path: "/w/other.md", exists: true });
    docs.handleFileChanged({ path: "/w/a.md", exists: true });
    clock.advance(299);
    await settle();
    expect(double.callsOf("read_file")).toHaveLength(1);
    clock.advance(1);
    await settle();
    expect(double.callsOf("read_file")).toHaveLength(2);
    expect(docs.state.currentContent).toBe("v2");
  });

  it("reports a deletion at once, keeps the text, and the next save recreates the file", async () => {
    await docs.openFile("/w/a.md");
    docs.handleFileChanged({ path: "/w/a.md", exists: true });
    disk.files.delete("/w/a.md");
    docs.handleFileChanged({ path: "/w/a.md", exists: false });
    clock.advance(1000);
    await settle();
    expect(double.callsOf("read_file")).toHaveLength(1);
    expect(noticeKeys()).toEqual([
      "The file was deleted or moved — its content stays in the editor; keep editing to recreate it at the original path",
    ]);
    docs.onEdit("alpha\nagain");
    clock.advance(1500);
    await settle();
    expect(disk.files.get("/w/a.md")).toBe("alpha\nagain");
  });

  it("takes on a byte-order mark added on disk without changing the text", async () => {
    await docs.openFile("/w/a.md");
    await change("/w/a.md", "\uFEFFalpha\n");
    expect(docs.state).toMatchObject({ bom: true, currentContent: "alpha\n", dirty: false });
    docs.onEdit("alpha\n!");
    await docs.flush();
    expect(disk.files.get("/w/a.md")).toBe("\uFEFFalpha\n!");
  });

  it("waits for an input-method composition to end, then merges the composed text with the change", async () => {
    disk.files.set("/w/m.md", "one\ntwo\nthree\nfour\nfive\nsix\n");
    await docs.openFile("/w/m.md");
    let composing = true;
    const applied: string[] = [];
    setActiveEditor({
      composing: () => composing,
      docPath: () => "/w/m.md",
      applyOutsideText: (t: string) => void applied.push(t),
    } as unknown as EditorHandle);
    try {
      disk.files.set("/w/m.md", "one\ntwo\nthree\nfour\nfive\nSIX\n");
      docs.handleFileChanged({ path: "/w/m.md", exists: true });
      clock.advance(300);
      await settle();
      clock.advance(100);
      await settle();
      expect(applied).toEqual([]);
      // The composition commits its text, then ends.
      docs.onEdit("日本\none\ntwo\nthree\nfour\nfive\nsix\n");
      composing = false;
      clock.advance(25);
      await settle();
      expect(applied).toEqual(["日本\none\ntwo\nthree\nfour\nfive\nSIX\n"]);
      expect(docs.state).toMatchObject({ savedContent: "one\ntwo\nthree\nfour\nfive\nSIX\n", dirty: true });
    } finally {
      setActiveEditor(null);
    }
  });

  it("reports a failed re-read under the document's key and leaves the buffer", async () => {
    await docs.openFile("/w/a.md");
    docs.onEdit("local");
    double.fail("read_file", { code: "READ_FAILED", params: { path: "/w/a.md", detail: "EIO" } });
    docs.handleFileChanged({ path: "/w/a.md", exists: true });
    clock.advance(300);
    await settle();
    expect(notices.notices.map((n) => [n.key, n.msg])).toEqual([["doc:/w/a.md", "Failed to read /w/a.md: EIO"]]);
    expect(docs.state.currentContent).toBe("local");
  });
});

describe("attachments", () => {
  it("returns the relative path, or null with the save error set", async () => {
    await docs.openFile("/w/a.md");
    expect(await docs.saveAttachment("/w/a.md", new Uint8Array([1, 2, 3]), "shot.png")).toBe(
      "attachments/img-0000000000000001.png",
    );
    expect(double.callsOf("write_attachment")[0].args).toEqual({ docPath: "/w/a.md", bytes: [1, 2, 3], hint: "shot.png" });
    disk.failWrites("/w/a.md", { code: "INVALID_PATH", params: { path: "/w/a.md" } });
    expect(await docs.saveAttachment("/w/a.md", new Uint8Array([1]), null)).toBeNull();
    expect(docs.state.saveError).toBe("Invalid path: /w/a.md");
  });
});
