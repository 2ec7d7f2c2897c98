// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { CompletionContext, currentCompletions, type Completion, type CompletionResult } from "@codemirror/autocomplete";
import { createEditorState, type EditorConfig, type HostCallbacks } from "./extensions";
import type { EditorMode } from "./handle";
import { encodeLinkAnchor, encodeLinkPath, escapeLinkText, followLink, linkAt, linkTarget } from "./links";
import { linkContext, linkSource } from "./linkEditing";
import { treeLinkText } from "./pasteDrop";
import { setIpcBackend } from "../lib/ipc";
import { createIpcDouble, type IpcDouble } from "../lib/ipcDouble";
import { notices } from "../lib/notices";

// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

/** Text with the cursor at "^" (removed), or at the end. */
function split(marked: string): { text: string; pos: number } {
  const at = marked.indexOf("^");
  return at < 0 ? { text: marked, pos: marked.length } : { text: marked.slice(0, at) + marked.slice(at + 1), pos: at };
}

function makeView(marked: string, opts: { mode?: EditorMode; docPath?: string | null; host?: HostCallbacks } = {}): EditorView {
  const { text, pos } = split(marked);
  const config: EditorConfig = { docPath: opts.docPath === undefined ? "/home/notes/doc.md" : opts.docPath, mode: opts.mode ?? "live", host: opts.host ?? {} };
  const view = new EditorView({ state: createEditorState(text, pos, pos, { config, dark: false }), parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

function parsed(text: string): EditorState {
  const state = createEditorState(text, 0, 0, { config: { docPath: "/d/a.md", mode: "source", host: {} }, dark: false });
  ensureSyntaxTree(state, state.doc.length, 5000);
  // An empty transaction takes the finished tree into the state.
  return state.update({}).state;
}

describe("link targets", () => {
  // [url text, document folder, expected target]
  it.each([
    ["https://example.com/a?b#c", "/d", { kind: "external", url: "https://example.com/a?b#c" }],
    ["  mailto:me@example.com ", "/d", { kind: "external", url: "mailto:me@example.com" }],
    ["file:///etc/passwd", "/d", { kind: "external", url: "file:///etc/passwd" }],
    ["x-custom+v1.2:thing", null, { kind: "external", url: "x-custom+v1.2:thing" }],
    ["#Intro", "/d", { kind: "anchor", heading: "Intro" }],
    ["#Getting%20started", "/d", { kind: "anchor", heading: "Getting started" }],
    ["#100%", "/d", { kind: "anchor", heading: "100%" }],
    ["notes/a.md#Intro", "/d", { kind: "local", path: "/d/notes/a.md" }],
    ["../b/./c.md", "/d/e", { kind: "local", path: "/d/b/c.md" }],
    ["/abs/x.md", null, { kind: "local", path: "/abs/x.md" }],
    ["my%20note%20%281%29.md", "/d", { kind: "local", path: "/d/my note (1).md" }],
    ["a%23b.md#x", "/d", { kind: "local", path: "/d/a#b.md" }],
    ["50%.md", "/d", { kind: "local", path: "/d/50%.md" }],
    ["a.md", null, { kind: "local", path: null }],
    ["../../../x.md", "/d", { kind: "local", path: null }],
    ["   ", "/d", null],
  ])("%j in %s", (text, dir, expected) => {
    expect(linkTarget(text, dir)).toEqual(expected);
  });

  // [text with the pressed position at "^", side, URL text found]
  it.each([
    ["see [the ^intro](#Intro) here", 1, "#Intro"],
    ["[a](^notes/a.md)", 1, "notes/a.md"],
    ["[a](<my ^note.md>)", 1, "my note.md"],
    ["[a](x.md \"ti^tle\")", 1, "x.md"],
    ["go to <https://ex^ample.com> now", 1, "https://example.com"],
    ["mail <me@ex^ample.com>", 1, "mailto:me@example.com"],
    ["bare https://ex^ample.com/p here", 1, "https://example.com/p"],
    ["bare www.ex^ample.com here", 1, "http://www.example.com"],
    ["end of [link](a.md)^", -1, "a.md"],
    ["end of [link](a.md)^ x", 1, null],
    ["plain ^text", 1, null],
    ["![pic](^img.png)", 1, null],
    ["`[a](^b.md)`", 1, null],
  ])("%j looks %i", (marked, side, expected) => {
    const { text, pos } = split(marked);
    expect(linkAt(parsed(text), pos, side as 1 | -1)).toBe(expected);
  });

  it("resolves a pressed position and its document folder to the file it names", () => {
    const { text, pos } = split("x [the file](../other/My%20File%20%28v2%29.md#Intro^) y");
    const url = linkAt(parsed(text), pos - 1, -1);
    expect(linkTarget(url!, "/home/notes")).toEqual({ kind: "local", path: "/home/other/My File (v2).md" });
  });
});

describe("writing link targets", () => {
  const awkward = ["my note.md", "a (1).md", "x<y>.md", "100%.md", "q#1.md", "tab\there.md", "back\\slash.md", "日本 語.md", "plain.md"];

  it.each(awkward)("a path with %j is one link target and opens the same file", (name) => {
    const written = `[t](sub/${encodeLinkPath(name)})`;
    const state = parsed(written);
    const url = linkAt(state, 1);
    expect(url).not.toBeNull();
    expect(linkTarget(url!, "/d")).toEqual({ kind: "local", path: `/d/sub/${name}` });
  });

  it("keeps plain characters and an image's '#' as written", () => {
    expect(encodeLinkPath("a/b-c_d.e.md")).toBe("a/b-c_d.e.md");
    expect(encodeLinkPath("p#1 x.png", { image: true })).toBe("p#1%20x.png");
    expect(encodeLinkAnchor("Step (2) 100%")).toBe("Step%20%282%29%20100%25");
  });

  it.each([
    ["[x]", "\\[x\\]"],
    ["a\\", "a\\\\"],
    ["plain", "plain"],
  ])("link text %j is escaped as %j", (name, escaped) => {
    expect(escapeLinkText(name)).toBe(escaped);
  });

  it.each([
    ["/a/d/e.md", "/a/b/my note (1).md", "[my note (1)](../b/my%20note%20%281%29.md)", "/a/b/my note (1).md"],
    ["/a/d/e.md", "/a/d/[draft] 50%.md", "[\\[draft\\] 50%]([draft]%2050%25.md)", "/a/d/[draft] 50%.md"],
    ["/a/d/e.md", "/a/d/x>y.md", "[x>y](x%3Ey.md)", "/a/d/x>y.md"],
    ["/a/d/e.md", "/a/img/my pic.png", "![](../img/my%20pic.png)", null],
  ])("a tree drop into %s of %s writes %s", (doc, dragged, text, opens) => {
    const written = treeLinkText(doc, dragged);
    expect(written).toBe(text);
    if (opens !== null) expect(linkTarget(linkAt(parsed(written), 1)!, "/a/d")).toEqual({ kind: "local", path: opens });
  });
});

describe("following links", () => {
  let double: IpcDouble;
  beforeEach(() => {
    double = createIpcDouble({ platform: "linux" });
    setIpcBackend(double);
  });

  const press = (el: Element, mods: { ctrlKey?: boolean; metaKey?: boolean } = { ctrlKey: true }) => {
    const e = new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true, ...mods });
    el.dispatchEvent(e);
    return e;
  };

  it("opens an external address through open_external and shows a refusal's reason", async () => {
    double.respond("open_external", (args) =>
      String(args.url).startsWith("file:") ? { outcome: "refused", reason: "scheme", scheme: "file" } : { outcome: "opened" },
    );
    const view = makeView("x");
    await followLink(view, "https://example.com");
    await followLink(view, "file:///etc/passwd");
    expect(double.callsOf("open_external").map((c) => c.args.url)).toEqual(["https://example.com", "file:///etc/passwd"]);
    const shown = notices.notices.filter((n) => n.key === "external-open");
    expect(shown).toHaveLength(1);
    expect(shown[0].kind).toBe("info");
    expect(shown[0].msg).toContain("file");
  });

  it("reports a failed open_external as an error under the external-open key", async () => {
    double.fail("open_external", { code: "OPEN_FAILED", params: {} });
    const view = makeView("x");
    await followLink(view, "https://example.com");
    expect(notices.notices.find((n) => n.key === "external-open")?.kind).toBe("error");
  });

  it("moves to a heading of the document for an anchor, decoding it, and leaves the cursor for a missing one", async () => {
    const view = makeView("[go](#Two%20words)^\n\n# One\n\ntext\n\n## Two words\n\nmore");
    await followLink(view, "#Two%20words");
    const head = view.state.selection.main.head;
    expect(view.state.doc.lineAt(head).text).toBe("## Two words");
    expect(head).toBe(view.state.doc.lineAt(head).from);
    await followLink(view, "#Nowhere");
    expect(view.state.selection.main.head).toBe(head);
  });

  it("hands a local file to the host with its absolute path, without the anchor", async () => {
    const openLink = vi.fn();
    const view = makeView("x", { host: { openLink } });
    await followLink(view, "sub/my%20note.md#Intro");
    await followLink(view, "a.md");
    expect(openLink.mock.calls).toEqual([["/home/notes/sub/my note.md"], ["/home/notes/a.md"]]);
    // Without a document folder a relative target names nothing.
    const loose = makeView("x", { docPath: null, host: { openLink } });
    await followLink(loose, "a.md");
    expect(openLink).toHaveBeenCalledTimes(2);
  });

  it.each(["live", "reading"] as const)("a Control press on a rendered link in %s mode opens it and goes no further", (mode) => {
    const openLink = vi.fn();
    const view = makeView("^start\n\nsee [the note](notes/a%20b.md) here", { mode, host: { openLink } });
    const link = view.contentDOM.querySelector(".tw-link[data-tw-href]")!;
    expect(link).not.toBeNull();
    // What reaches the text's own handlers (the editor's selection handling listens there).
    const reached = vi.fn();
    view.contentDOM.addEventListener("mousedown", reached);
    press(link, {});
    expect(openLink).not.toHaveBeenCalled();
    expect(reached).toHaveBeenCalledTimes(1);
    const e = press(link);
    expect(e.defaultPrevented).toBe(true);
    expect(openLink).toHaveBeenCalledWith("/home/notes/notes/a b.md");
    expect(reached).toHaveBeenCalledTimes(1);
    expect(view.state.selection.ranges).toHaveLength(1);
  });

  it("takes the Command key on macOS, not Control", () => {
    setIpcBackend(createIpcDouble({ platform: "macos" }));
    const openLink = vi.fn();
    const view = makeView("^start\n\n[n](n.md)", { host: { openLink } });
    const link = view.contentDOM.querySelector(".tw-link[data-tw-href]")!;
    press(link, { ctrlKey: true });
    expect(openLink).not.toHaveBeenCalled();
    press(link, { metaKey: true });
    expect(openLink).toHaveBeenCalledWith("/home/notes/n.md");
  });

  it("opens a link in a rendered table cell instead of opening the cell editor", () => {
    const openLink = vi.fn();
    const view = makeView("^top\n\n| a |\n| --- |\n| [t](t.md) |\n", { host: { openLink } });
    const link = view.contentDOM.querySelector(".tw-table [data-tw-href]")!;
    expect(link).not.toBeNull();
    press(link);
    expect(openLink).toHaveBeenCalledWith("/home/notes/t.md");
    expect(view.contentDOM.querySelector(".tw-cell-editor")).toBeNull();
  });
});

describe("link completion", () => {
  // [line before the cursor, expected context (from counted in the line)]
  it.each([
    ["see [a](no", { kind: "file", from: 8, query: "no", image: false }],
    ["see [a](", { kind: "file", from: 8, query: "", image: false }],
    ["![alt](pi", { kind: "file", from: 7, query: "pi", image: true }],
    ["[x](a) and ![](", { kind: "file", from: 15, query: "", image: true }],
    ["[x](#Int", { kind: "heading", from: 5, query: "Int" }],
    ["[x](a.md#Int", null],
    ["[x](done) more", null],
    ["go [[rea", { kind: "wiki", from: 3, query: "rea" }],
    ["go 【【笔记", { kind: "wiki", from: 3, query: "笔记" }],
    ["go [【", { kind: "wiki", from: 3, query: "" }],
    ["go [[a]b", null],
    ["plain text", null],
    ["[single", null],
  ])("%j", (before, expected) => {
    expect(linkContext(before, 0)).toEqual(expected);
  });

  const FILES = ["readme.md", "notes/idea one.md", "notes/(draft).md", "img/pic 1.png", "img/logo.svg", "zeta.txt"];

  /** The options the source offers at the cursor, and a function applying one by its label. */
  async function complete(marked: string, docPath: string | null = "/home/notes/doc.md", files: () => Promise<readonly string[]> = async () => FILES) {
    const view = makeView(marked, { mode: "source", docPath, host: { getFolder: () => "/home" } });
    const config: EditorConfig = { docPath, mode: "source", host: { getFolder: () => "/home" } };
    const result = (await linkSource(config, files)(new CompletionContext(view.state, view.state.selection.main.head, true))) as CompletionResult | null;
    const apply = (label: string) => {
      const o = result!.options.find((x) => x.label === label) as Completion;
      (o.apply as (v: EditorView, c: Completion, f: number, t: number) => void)(view, o, result!.from, view.state.selection.main.head);
      const { head } = view.state.selection.main;
      return view.state.doc.sliceString(0, head) + "^" + view.state.doc.sliceString(head);
    };
    return { result, labels: result?.options.map((o) => o.label) ?? null, details: result?.options.map((o) => o.detail ?? ""), apply };
  }

  it("offers the home's files ranked by the fuzzy score, name with the folder as detail, unfiltered", async () => {
    const c = await complete("[x](idea^");
    expect(c.labels).toEqual(["idea one.md"]);
    expect(c.details).toEqual(["notes"]);
    expect(c.result!.filter).toBe(false);
    const all = await complete("[x](^");
    expect(all.labels).toEqual(FILES.map((f) => f.slice(f.lastIndexOf("/") + 1)));
  });

  it("offers only images after '![' ", async () => {
    expect((await complete("![](^")).labels).toEqual(["pic 1.png", "logo.svg"]);
  });

  // [text with the cursor, label chosen, text afterwards with the cursor]
  it.each([
    ["[[rea^", "readme.md", "[readme](../readme.md)^"],
    ["[](rea^", "readme.md", "[readme](../readme.md)^"],
    ["[](rea^)", "readme.md", "[readme](../readme.md)^"],
    ["[kept](rea^ tail", "readme.md", "[kept](../readme.md)^ tail"],
    ["see [](ide^", "idea one.md", "see [idea one](idea%20one.md)^"],
    ["[[dra^", "(draft).md", "[(draft)](%28draft%29.md)^"],
    ["![](pic^", "pic 1.png", "![pic 1.png](../img/pic%201.png)^"],
    ["【【rea^", "readme.md", "[readme](../readme.md)^"],
  ])("%j choosing %j gives %j", async (marked, label, after) => {
    const c = await complete(marked);
    expect(c.apply(label)).toBe(after);
  });

  it("writes paths relative to the listed folder when the document has none", async () => {
    const c = await complete("[[ide^", null);
    expect(c.apply("idea one.md")).toBe("[idea one](notes/idea%20one.md)^");
  });

  it("offers the document's headings with an anchor, not the one on the cursor's line, written as segments", async () => {
    const text = "# Intro\n\n## Setup (v2)\n\n## a::b\n\n# \n\n## See [x](#^)";
    const c = await complete(text);
    expect(c.labels).toEqual(["Intro", "Setup (v2)", "a::b"]);
    expect(c.apply("Setup (v2)")).toBe("# Intro\n\n## Setup (v2)\n\n## a::b\n\n# \n\n## See [x](#Setup%20%28v2%29)^");
    const again = await complete("# Intro\n\n## a::b\n\n[x](#a:^");
    expect(again.apply("a::b")).toBe("# Intro\n\n## a::b\n\n[x](#a\\::b)^");
  });

  it("gives nothing when the file list fails or there is no folder", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    expect((await complete("[[a^", "/home/notes/doc.md", () => Promise.reject(new Error("gone")))).result).toBeNull();
    err.mockRestore();
    const view = makeView("[[a^", { mode: "source", docPath: null });
    const cfg: EditorConfig = { docPath: null, mode: "source", host: {} };
    expect(await linkSource(cfg, async () => FILES)(new CompletionContext(view.state, view.state.doc.length, true))).toBeNull();
  });
});

describe("link completion in the editor", () => {
  it("opens after a pasted '[[' (which the library itself would not open on), lists the home's files and Tab accepts the first", async () => {
    const double = createIpcDouble({ platform: "linux" });
    double.respond("home_files", { files: ["readme.md", "notes/idea.md"], truncated: false, version: 1 });
    setIpcBackend(double);
    const view = makeView("see ^", { mode: "live", docPath: "/home/notes/doc.md", host: { getFolder: () => "/home" } });
    view.focus();
    view.dispatch({ changes: { from: 4, insert: "[[" }, selection: { anchor: 6 }, userEvent: "input.paste" });
    await vi.waitFor(() => expect(currentCompletions(view.state).map((o) => o.label)).toEqual(["readme.md", "idea.md"]), { timeout: 3000 });
    expect(view.dom.querySelector(".cm-tooltip-autocomplete .tw-state")).not.toBeNull();
    // The list takes keys only once it has been shown a moment (a person is never that quick).
    const now = vi.spyOn(Date, "now").mockReturnValue(Date.now() + 1000);
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
    now.mockRestore();
    expect(view.state.doc.toString()).toBe("see [readme](../readme.md)");
    expect(view.state.selection.main.head).toBe(view.state.doc.length);
    expect(double.callsOf("home_files").map((c) => c.args.root)).toEqual(["/home"]);
  });
});
