// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../extensions";
import type { EditorMode } from "../handle";
import { tableTab, insertTable, runTableOpInSource } from "../tables/editing";
import { blockSet } from "./blocks";
import { undo } from "@codemirror/commands";
import { resizedLabel } from "./labels";

// jsdom lays nothing out; the editor's scrolling asks ranges for rectangles all the same.
Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

/** An editor on `text` with the cursor at the "^" (removed from the text), or at the end. */
function makeView(marked: string, mode: EditorMode = "live", resolveImage?: (r: string, d: string | null) => string | null): EditorView {
  const at = marked.indexOf("^");
  const text = at < 0 ? marked : marked.slice(0, at) + marked.slice(at + 1);
  const pos = at < 0 ? text.length : at;
  const state = createEditorState(text, pos, pos, { config: { docPath: "/d/doc.md", mode, host: { resolveImage } }, dark: false });
  const view = new EditorView({ state, parent: document.body });
  ensureSyntaxTree(view.state, view.state.doc.length, 5000);
  view.dispatch({});
  views.push(view);
  return view;
}

/** The text the content shows, line by line (widgets as their text, hidden markup absent). */
const shown = (view: EditorView) => [...view.contentDOM.querySelectorAll(".cm-line")].map((l) => l.textContent);
const q = (view: EditorView, sel: string) => view.contentDOM.querySelector(sel);

describe("node rules", () => {
  // [name, text with the cursor, mode, shown first line]
  const cases: [string, string, EditorMode, string][] = [
    ["bold, touched", "a **b^old** c\n\nx", "live", "a **bold** c"],
    ["bold, untouched", "a **bold** c\n\nx^", "live", "a bold c"],
    ["bold, reading mode", "a **b^old** c\n\nx", "reading", "a bold c"],
    ["heading, touched", "## Ti^tle\n\nx", "live", "## Title"],
    ["heading, untouched", "## Title\n\nx^", "live", "Title"],
    ["inline code, untouched", "use `code` here\n\nx^", "live", "use code here"],
    ["strikethrough, untouched", "~~gone~~ kept\n\nx^", "live", "gone kept"],
    ["three tildes stay text", "a ~~~no~~~ kept\n\nx^", "live", "a ~~~no~~~ kept"],
    ["link, touched", "[te^xt](https://e.com)\n\nx", "live", "[text](https://e.com)"],
    ["link, untouched", "[text](https://e.com)\n\nx^", "live", "text"],
    ["link, reading mode", "[te^xt](https://e.com)\n\nx", "reading", "text"],
    ["empty link shows the short URL", "[](https://example.com/one/two/three)\n\nx^", "live", "example.com/one/…"],
    ["quote, untouched", "> quoted\n\nx^", "live", "quoted"],
    ["quote, touched", "> quo^ted\n\nx", "live", "> quoted"],
    // Untouched, the blanks after a marker are hidden: the inset layout draws the gap.
    ["bullet, untouched", "- item\n\nx^", "live", "•item"],
    ["bullet, line touched", "- it^em\n\nx", "live", "- item"],
    ["ordered marker stays", "1. item\n\nx^", "live", "1.item"],
    ["task, untouched", "- [ ] todo\n\nx^", "live", "•todo"],
    ["task, line touched", "- [ ] to^do\n\nx", "live", "- [ ] todo"],
    ["callout title", "> [!warning]\n> careful\n\nx^", "live", "⚠Warning"],
    ["callout, touched", "> [!warning]^\n> careful\n\nx", "live", "> [!warning]"],
    ["inline code, touched", "use `co^de` here\n\nx", "live", "use `code` here"],
    ["rule, untouched", "---\n\nx^", "live", ""],
    ["rule, touched", "--^-\n\nx", "live", "---"],
    // The copy button stands before the block, on its first line.
    ["fenced code, touched", "```js\nlet^ a;\n```\n\nx", "live", "```js"],
    // Reading mode: the cursor inside every element, which never shows its source.
    ["heading, reading mode", "## Ti^tle\n\nx", "reading", "Title"],
    ["inline code, reading mode", "use `co^de` here\n\nx", "reading", "use code here"],
    ["strikethrough, reading mode", "~~go^ne~~ kept\n\nx", "reading", "gone kept"],
    ["empty link, reading mode", "[^](https://example.com/one/two/three)\n\nx", "reading", "example.com/one/…"],
    ["quote, reading mode", "> quo^ted\n\nx", "reading", "quoted"],
    ["callout, reading mode", "> [!warning]^\n> careful\n\nx", "reading", "⚠Warning"],
    ["fenced code, reading mode", "```js\nlet^ a;\n```\n\nx", "reading", "js"],
    ["rule, reading mode", "--^-\n\nx", "reading", ""],
    ["bullet, reading mode", "- it^em\n\nx", "reading", "•item"],
    ["ordered marker, reading mode", "1. it^em\n\nx", "reading", "1.item"],
    ["task, reading mode", "- [ ] to^do\n\nx", "reading", "•todo"],
    ["raw HTML stays source", "<div>**x**</div>\n\nx^", "live", "<div>**x**</div>"],
    ["source mode shows everything", "a **bold** c\n\nx^", "source", "a **bold** c"],
  ];
  it.each(cases)("%s", (_n, text, mode, want) => {
    const view = makeView(text, mode);
    expect(shown(view)[0]).toBe(want);
  });

  // The element each rule puts in place: [name, text with the cursor, mode, selector, count]
  const widgets: [string, string, EditorMode, string, number][] = [
    ["rule, untouched", "---\n\nx^", "live", ".tw-hr-widget", 1],
    ["rule, touched", "--^-\n\nx", "live", ".tw-hr-widget", 0],
    ["rule, reading mode", "--^-\n\nx", "reading", ".tw-hr-widget", 1],
    ["inline code, touched", "use `co^de` here\n\nx", "live", ".tw-inline-code", 1],
    ["inline code, reading mode", "use `co^de` here\n\nx", "reading", ".tw-inline-code", 1],
    ["checkbox, reading mode", "- [ ] to^do\n\nx", "reading", "input.tw-checkbox", 1],
    ["checkbox, line touched", "- [ ] to^do\n\nx", "live", "input.tw-checkbox", 0],
    ["bullet, reading mode", "- it^em\n\nx", "reading", ".tw-bullet", 1],
    ["callout title, reading mode", "> [!note]^\n> careful\n\nx", "reading", ".tw-callout-title", 1],
    ["code copy, touched", "```js\nlet^ a;\n```\n\nx", "live", ".tw-code-copy", 1],
    ["code copy, reading mode", "```js\nlet^ a;\n```\n\nx", "reading", ".tw-code-copy", 1],
    ["agent token, touched", "ask @ag^ent now\n\nx", "live", ".tw-agent", 1],
    ["agent token, reading mode", "ask @ag^ent now\n\nx", "reading", ".tw-agent", 1],
    ["link, reading mode", "[te^xt](https://e.com)\n\nx", "reading", ".tw-link[data-tw-href]", 1],
  ];
  it.each(widgets)("%s: %s", (_n, text, mode, sel, count) => {
    const view = makeView(text, mode);
    expect(view.contentDOM.querySelectorAll(sel)).toHaveLength(count);
  });

  it.each([
    ["touched", "![lo^go](pic.png) after\n\nx", "live", 0, "![logo](pic.png) after"],
    ["untouched", "![logo](pic.png) after\n\nx^", "live", 1, " after"],
    ["reading mode", "![lo^go](pic.png) after\n\nx", "reading", 1, " after"],
  ] as const)("an image, %s", (_n, text, mode, images, line) => {
    const view = makeView(text, mode, (r) => `asset:${r}`);
    expect(view.contentDOM.querySelectorAll("img.tw-image")).toHaveLength(images);
    expect(shown(view)[0]).toBe(line);
  });

  it("the copy button copies the code block's body", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      const view = makeView("intro\n\n```js\nlet a;\n  let b;\n\n\n```\n\n~~~\nother\n~~~\n\nx^");
      const buttons = [...view.contentDOM.querySelectorAll(".tw-code-copy")];
      expect(buttons).toHaveLength(2);
      buttons[0].dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true }));
      buttons[1].dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, cancelable: true }));
      expect(writeText.mock.calls.map((c) => c[0])).toEqual(["let a;\n  let b;", "other"]);
      // Copying writes nothing into the document.
      expect(view.state.doc.toString()).toContain("```js\nlet a;");
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it("links carry their URL and are never navigable anchors", () => {
    const view = makeView("[text](https://e.com/x) and [](https://e.com/y)\n\nx^");
    const links = [...view.contentDOM.querySelectorAll("[data-tw-href]")];
    expect(links.map((l) => l.getAttribute("data-tw-href"))).toEqual(["https://e.com/x", "https://e.com/y"]);
    expect(view.contentDOM.querySelector("a")).toBeNull();
  });

  it("a touched link with a long URL shows a chip; pressing it expands the link", () => {
    const url = "https://example.com/a/very/long/path/to/something";
    const view = makeView(`[te^xt](${url})\n\nx`);
    const chip = q(view, ".tw-url-chip") as HTMLElement;
    expect(chip.querySelector(".tw-url-chip-label")!.textContent).toBe("example.com/a/…");
    chip.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
    expect(view.state.selection.main.head).toBe("[text](".length);
    expect(q(view, ".tw-url-chip")).toBeNull();
    expect(shown(view)[0]).toBe(`[text](${url})`);
  });

  it("a done task is ticked and struck through; clicking it writes the empty marker, in reading mode too", () => {
    for (const mode of ["live", "reading"] as const) {
      const view = makeView("- [x] done\n\nx^", mode);
      const box = q(view, "input.tw-checkbox") as HTMLInputElement;
      expect(box.checked).toBe(true);
      expect(q(view, ".tw-task-done")!.textContent).toBe("done");
      box.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
      expect(view.state.doc.toString()).toBe("- [ ] done\n\nx");
    }
  });

  it("a checkbox finds its marker at click time, after an edit moved it", () => {
    const view = makeView("- [ ] task\n\nx^");
    const box = q(view, "input.tw-checkbox") as HTMLInputElement;
    // An edit above the task that leaves the widget in place.
    view.dispatch({ changes: { from: 0, insert: "new line\n\n" } });
    // The edit's own parse works to a time budget; on a loaded machine it can stop short of the task.
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    const now = (q(view, "input.tw-checkbox") as HTMLInputElement) ?? box;
    now.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true }));
    expect(view.state.doc.toString()).toBe("new line\n\n- [x] task\n\nx");
  });

  it("images from the document's folder become image widgets, others stay source", () => {
    const seen: string[] = [];
    const resolve = (r: string, d: string | null) => {
      seen.push(r);
      return r.startsWith("..") ? null : `asset:${d}/${r}`;
    };
    const view = makeView("![logo|120](pic.png)\n\n![x](../out.png)\n\nx^", "live", resolve);
    const img = q(view, "img.tw-image") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("asset:/d/pic.png");
    expect(img.alt).toBe("logo");
    expect(img.style.width).toBe("120px");
    expect(shown(view)[2]).toBe("![x](../out.png)");
    expect(seen).toContain("../out.png");
  });

  it("an image under 32 px high moves its handle outside once loaded", () => {
    const view = makeView("![small](a.png) ![tall](b.png)\n\nx^", "live", (r) => `asset:${r}`);
    const imgs = [...view.contentDOM.querySelectorAll("img.tw-image")] as HTMLImageElement[];
    const heights = [20, 200];
    imgs.forEach((img, i) => {
      img.getBoundingClientRect = () => new DOMRect(0, 0, 100, heights[i]);
      img.dispatchEvent(new Event("load"));
    });
    expect(imgs.map((img) => img.closest(".tw-image-frame")!.hasAttribute("data-tw-small"))).toEqual([true, false]);
  });

  it("an image that fails to load shows the failure text with its alternative text, else its reference", () => {
    const view = makeView("![logo|120](gone.png) ![](gone.svg)\n\nx^", "live", (r) => `asset:${r}`);
    for (const img of [...view.contentDOM.querySelectorAll("img.tw-image")]) img.dispatchEvent(new Event("error"));
    const broken = [...view.contentDOM.querySelectorAll(".tw-image-broken")].map((f) => f.textContent);
    expect(broken).toHaveLength(2);
    expect(broken[0]).toContain("logo");
    expect(broken[0]).not.toContain("|120");
    expect(broken[1]).toContain("gone.svg");
  });

  it.each([
    ["a huge declared size", "![big|20000x20000](huge.png)", "asset:huge.png"],
    ["an absurd declared width", "![big|99999999999999999999999](huge.png)", "asset:huge.png"],
    ["an SVG file", "![vector](pic.svg)", "asset:pic.svg"],
    ["an SVG data URL", "![vector](data:image/svg+xml;utf8,<svg/>)", "asset:data:image/svg+xml;utf8,<svg/>"],
  ])("%s renders as an image without throwing and writes nothing", (_n, source, src) => {
    const text = `${source} after\n\nx`;
    const view = makeView(text, "live", (r) => `asset:${r}`);
    const img = q(view, "img.tw-image") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(src);
    // A natural size far beyond the column, reported on load.
    Object.defineProperty(img, "naturalWidth", { value: 20000 });
    expect(() => img.dispatchEvent(new Event("load"))).not.toThrow();
    expect(() => img.dispatchEvent(new Event("error"))).not.toThrow();
    expect(q(view, ".tw-image-broken")).not.toBeNull();
    expect(view.state.doc.toString()).toBe(text);
  });

  it("a huge image resized to 300 px keeps its ratio and a height of at least 1", () => {
    expect(resizedLabel("big|20000x20000", 300, 1, false)).toBe("big|300x300");
    expect(resizedLabel("strip|20000x1", 300, 1, false)).toBe("strip|300x1");
    expect(resizedLabel("big|99999999999999999999999", 300, 1.5, false)).toBe("big|200");
  });

  it("an image's wrapper is marked while the selection covers it", () => {
    const view = makeView("![a](pic.png) after\n\nx^", "reading", (r) => `asset:${r}`);
    const host = () => q(view, ".tw-select-host-inline") as HTMLElement;
    expect(host().hasAttribute("data-tw-covered")).toBe(false);
    view.dispatch({ selection: EditorSelection.range(0, view.state.doc.length) });
    expect(host().hasAttribute("data-tw-covered")).toBe(true);
  });

  it("an element whose renderer throws keeps its source, marked with the first line of the reason", () => {
    const view = makeView("![a](pic.png) after\n\nx^", "live", () => {
      throw new Error("  no images today  \nsecond line");
    });
    const failed = q(view, ".tw-render-failed") as HTMLElement;
    expect(failed.textContent).toBe("![a](pic.png)");
    expect(failed.getAttribute("data-tw-render-failed")).toBe("no images today");
    expect(failed.title).toContain("no images today");
    expect(shown(view)[0]).toBe("![a](pic.png) after");
  });

  it("fenced code lines carry their classes; the fences hide when untouched", () => {
    const view = makeView("```js\nlet a;\n```\n\nx^");
    const lines = [...view.contentDOM.querySelectorAll(".cm-line")].slice(0, 3);
    expect(lines.map((l) => l.classList.contains("tw-codeblock-line"))).toEqual([true, true, true]);
    expect(lines[0].classList.contains("tw-codeblock-first")).toBe(true);
    expect(lines[2].classList.contains("tw-codeblock-last")).toBe(true);
    expect(q(view, ".tw-code-copy")).not.toBeNull();
    expect(shown(view)[0]).toContain("js");
    expect(shown(view)[0]).not.toContain("```");
  });

  it.each([
    ["@agent do this", ["@agent"]],
    ["@agent(review) now", ["@agent(review)"]],
    ["x@agent no", []],
    ["@@agent no", []],
    ["@agentic no", []],
  ])("agent token in %j", (text, want) => {
    const view = makeView(`${text}\n\nx^`);
    expect([...view.contentDOM.querySelectorAll(".tw-agent")].map((e) => e.textContent)).toEqual(want);
  });

  it("bad input renders or stays source without throwing", () => {
    const inputs = [
      "[x](javascript:alert(1))",
      "![a](\0.png)",
      "```\nunclosed fence",
      Array.from({ length: 100 }, (_, i) => " ".repeat(i * 2) + "- deep").join("\n"),
      "| a |\n|---|\n| b | c\n| d",
    ];
    // The big ones once, in reading mode, where tables always render.
    const big = ["| a |\n|---|\n" + "| " + "x | ".repeat(10000), "a".repeat(1 << 20)];
    for (const mode of ["live", "reading"] as const) {
      for (const text of mode === "reading" ? [...inputs, ...big] : inputs) {
        const view = makeView(text + "\n\nx", mode);
        // Nothing is written unasked.
        expect(view.state.doc.toString()).toBe(text + "\n\nx");
      }
    }
  }, 60000);
});

/** Makes a view report an input-method composition under way (or not), as its input handling does. */
function setComposing(view: EditorView, on: boolean): void {
  Object.defineProperty(view, "composing", { get: () => on, configurable: true });
}

describe("input-method composition", () => {
  it("only maps the decorations while composing and rebuilds them when the composition ends", async () => {
    const view = makeView("a **bold** c\n\nx^");
    setComposing(view, true);
    // Composed text arrives before the bold text and the selection lands inside it.
    view.dispatch({ changes: { from: 0, insert: "にほ" }, selection: EditorSelection.cursor(7) });
    // Mapped: the asterisks stay hidden where they moved to, though the cursor is in the element.
    expect(shown(view)[0]).toBe("にほa bold c");
    setComposing(view, false);
    view.contentDOM.dispatchEvent(new CompositionEvent("compositionend", { data: "にほ", bubbles: true }));
    await vi.waitFor(() => expect(shown(view)[0]).toBe("にほa **bold** c"), { timeout: 5000 });
  });

  it("a composition that ends without a change rebuilds too", async () => {
    const view = makeView("a **bold** c\n\nx^");
    setComposing(view, true);
    view.dispatch({ selection: EditorSelection.cursor(5) });
    expect(shown(view)[0]).toBe("a bold c");
    setComposing(view, false);
    view.contentDOM.dispatchEvent(new CompositionEvent("compositionend", { data: "", bubbles: true }));
    await vi.waitFor(() => expect(shown(view)[0]).toBe("a **bold** c"), { timeout: 5000 });
  });
});

describe("the cursor after undo", () => {
  it("steps past an image that the undo brought back, so that it shows rendered", async () => {
    const resolve = (r: string) => `asset:${r}`;
    const doc = "intro\n\n![x](pic.png) tail\n\nend";
    const view = makeView(doc, "live", resolve);
    const at = doc.indexOf("![");
    view.dispatch({ changes: { from: at, to: at + "![x](pic.png)".length }, userEvent: "delete" });
    view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
    expect(undo(view)).toBe(true);
    await Promise.resolve();
    const head = view.state.selection.main.head;
    expect(head).toBeGreaterThan(at + "![x](pic.png)".length);
    expect(q(view, "img.tw-image")).not.toBeNull();
  });
});

describe("tables in the editor", () => {
  const table = "| a | b |\n|---|---|\n| c | d |";

  it("a table is a grid of DOM cells, also with the cursor in its source, and in reading mode", () => {
    const view = makeView(`${table}\n\nx^`);
    const cells = [...view.contentDOM.querySelectorAll(".tw-table-cell")].map((c) => c.textContent);
    expect(cells).toEqual(["a", "b", "c", "d"]);
    expect(view.state.field(blockSet).blocks).toHaveLength(1);
    view.dispatch({ selection: EditorSelection.cursor(2) });
    expect(q(view, ".tw-table")).not.toBeNull();
    const reading = makeView(`| a^ | b |\n|---|---|\n| c | d |\n\nx`, "reading");
    expect(q(reading, ".tw-table")).not.toBeNull();
  });

  it("the table set follows edits: moved by plain text, re-read when a fence or a bar is typed", () => {
    const view = makeView("para\n\n| a |\n|---|\n| b |\n\nx^");
    const blocks = () => view.state.field(blockSet).blocks.map((b) => view.state.sliceDoc(b.from, b.to));
    view.dispatch({ changes: { from: 2, insert: "zz" }, userEvent: "input.type" });
    expect(blocks()).toEqual(["| a |\n|---|\n| b |"]);
    view.dispatch({ changes: { from: view.state.doc.length, insert: "\n\n| c |\n|---|" }, userEvent: "input.type" });
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    expect(blocks()).toEqual(["| a |\n|---|\n| b |", "| c |\n|---|"]);
    view.dispatch({ changes: { from: 0, insert: "```\n" }, userEvent: "input.type" });
    ensureSyntaxTree(view.state, view.state.doc.length, 5000);
    view.dispatch({});
    expect(blocks()).toEqual([]);
  });

  it("renders cell Markdown as elements, never from HTML", () => {
    const view = makeView("| **b** `c` [l](https://e.com) | <img src=x onerror=alert(1)> |\n|---|---|\n\nx^");
    expect(q(view, ".tw-table-cell strong")!.textContent).toBe("b");
    expect(q(view, ".tw-table-cell code")!.textContent).toBe("c");
    expect(q(view, ".tw-table-cell [data-tw-href]")!.getAttribute("data-tw-href")).toBe("https://e.com");
    expect(q(view, ".tw-table-cell img")).toBeNull();
  });

  it("Tab moves to the next cell, appends a row past the last; Shift-Tab stops at the first", () => {
    const view = makeView(`| a^ | b |\n|---|---|\n| c | d |\n\nx`, "source");
    const sel = () => view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to);
    expect(tableTab(view, "next")).toBe(true);
    expect(sel()).toBe("b");
    tableTab(view, "next");
    expect(sel()).toBe("c");
    tableTab(view, "next");
    tableTab(view, "next");
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n| c   | d   |\n|     |     |\n\nx");
    expect(view.state.doc.lineAt(view.state.selection.main.head).number).toBe(4);
    view.dispatch({ selection: EditorSelection.cursor(2) });
    expect(tableTab(view, "prev")).toBe(true);
    expect(view.state.selection.main.head).toBe(2);
    view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
    expect(tableTab(view, "next")).toBe(false);
  });

  it("operations on a table in a quote keep every line in the quote", () => {
    const view = makeView("> | a | b |\n> |---|---|\n> | c^ | d |\n\nx", "source");
    expect(runTableOpInSource(view, "insertRowBelow")).toBe(true);
    expect(view.state.doc.toString()).toBe("> | a   | b   |\n> | --- | --- |\n> | c   | d   |\n> |     |     |\n\nx");
    expect(view.state.doc.lineAt(view.state.selection.main.head).number).toBe(4);
  });

  it("deleting the only column deletes the table", () => {
    const view = makeView("before\n\n| a^ |\n|---|\n| b |\n\nafter", "source");
    runTableOpInSource(view, "deleteColumn");
    expect(view.state.doc.toString()).toBe("before\n\n\nafter");
  });

  it.each([
    ["", "|     |     |\n| --- | --- |\n|     |     |\n", 2],
    ["para^graph", "paragraph\n\n|     |     |\n| --- | --- |\n|     |     |\n", 13],
    ["para^graph\nmore\n\nnext", "paragraph\nmore\n\n|     |     |\n| --- | --- |\n|     |     |\n\nnext", 18],
  ])("table.insert in %j", (text, want, cursor) => {
    const view = makeView(text, "source");
    expect(insertTable(view)).toBe(true);
    expect(view.state.doc.toString()).toBe(want);
    expect(view.state.selection.main.head).toBe(cursor);
  });

  it("leaving a table whose source is unaligned re-formats it once", async () => {
    const view = makeView("|a|b|\n|-|-|\n|c^|d|\n\nx");
    view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
    await Promise.resolve();
    expect(view.state.doc.toString()).toBe("| a   | b   |\n| --- | --- |\n| c   | d   |\n\nx");
    const after = view.state.doc;
    view.dispatch({ selection: EditorSelection.cursor(0) });
    view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
    await Promise.resolve();
    expect(view.state.doc).toBe(after);
  });
});
