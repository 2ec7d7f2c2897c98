// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditorView } from "@codemirror/view";
import { EditorState } from "@codemirror/state";
import { agentTurns, applyAgentChange } from "../editor/agentEdits";
import { setActiveEditor, type EditorHandle } from "../editor/handle";
import { getCommand, resetRegistryForTests, runCommand } from "../lib/commands";
import { registerCatalogue } from "../commands/catalogue";
import { manualScheduler, type ManualScheduler } from "../lib/testScheduler";
import { SETTLE_MS, TARGETS_MS, setSignpostScheduler, signpostCommands, signpostExtension, signpostTargets } from "./signposts";
import { markedLines, setVisualsClock } from "./visuals";

Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);

const DOC = "intro\n\n# A\n\na\n\n# B\n\nb\n\n# C\n\nc\n";

let clock: ManualScheduler;
let view: EditorView;
let frames: (() => void)[];

beforeEach(() => {
  clock = manualScheduler(0);
  frames = [];
  setSignpostScheduler(clock);
  setVisualsClock({ scheduler: clock, frame: (fn) => frames.push(fn) });
  view = new EditorView({ state: EditorState.create({ doc: DOC, extensions: [agentTurns, signpostExtension()] }), parent: document.body });
  setActiveEditor({ view } as unknown as EditorHandle);
  registerCatalogue(signpostCommands(), { insideShell: true });
});

afterEach(() => {
  view.destroy();
  setActiveEditor(null);
  setSignpostScheduler(null);
  setVisualsClock(null);
  resetRegistryForTests();
});

/** An agent appends a word at the end of the line holding `word`. */
function agentAppend(word: string, extra: string) {
  const text = view.state.doc.toString();
  const at = text.indexOf(`\n${word}\n`) + 1 + word.length;
  applyAgentChange(view, { from: at, to: at, insert: extra });
}

const lineOf = (pos: number) => view.state.doc.lineAt(pos).number;
const bannerText = () => view.dom.querySelector(".tw-signpost-banner span")?.textContent ?? null;

describe("signposts", () => {
  it("settles a burst of agent writes into one banner and visits the sections in document order", () => {
    agentAppend("c", "3");
    clock.advance(300);
    agentAppend("a", "1");
    clock.advance(300);
    agentAppend("b", "2");
    // A user change in between is mapped, not collected.
    view.dispatch({ changes: { from: 0, insert: "user " }, userEvent: "input.type" });
    clock.advance(SETTLE_MS - 1);
    expect(signpostTargets(view)).toEqual([]);
    expect(bannerText()).toBeNull();
    clock.advance(1);
    expect(signpostTargets(view).map(lineOf)).toEqual([3, 7, 11]);
    expect(bannerText()).toBe("Agent finished 3 section(s)");
    expect(getCommand("signpost.jump")?.palette).toBe(false);

    const visited: number[] = [];
    for (let i = 0; i < 3; i++) {
      expect(runCommand("signpost.jump")).toBe(true);
      visited.push(lineOf(view.state.selection.main.head));
      for (const f of frames.splice(0)) f();
      expect(markedLines(view).flash).toEqual([visited[i]]);
    }
    expect(visited).toEqual([3, 7, 11]);
    expect(signpostTargets(view)).toEqual([]);
    expect(bannerText()).toBeNull();
    expect(runCommand("signpost.jump")).toBe(false);
  });

  it("clears the targets 30 seconds after the last settle, restarted by later agent edits", () => {
    agentAppend("a", "1");
    clock.advance(SETTLE_MS);
    clock.advance(TARGETS_MS - 5000);
    agentAppend("b", "2");
    clock.advance(SETTLE_MS);
    expect(signpostTargets(view).map(lineOf)).toEqual([3, 7]);
    clock.advance(TARGETS_MS - 1);
    expect(signpostTargets(view)).toHaveLength(2);
    clock.advance(1);
    expect(signpostTargets(view)).toEqual([]);
    expect(bannerText()).toBeNull();
  });

  it("points a change before the first heading at its own start, and the dismiss control clears all", () => {
    agentAppend("intro", "!");
    agentAppend("a", "1");
    clock.advance(SETTLE_MS);
    expect(signpostTargets(view)).toEqual([5, view.state.doc.toString().indexOf("# A")]);
    (view.dom.querySelector(".tw-signpost-banner .tw-notice-close") as HTMLButtonElement).click();
    expect(signpostTargets(view)).toEqual([]);
  });

  it("ignores the user's own edits", () => {
    view.dispatch({ changes: { from: 0, insert: "x" }, userEvent: "input.type" });
    clock.advance(SETTLE_MS);
    expect(signpostTargets(view)).toEqual([]);
  });
});
