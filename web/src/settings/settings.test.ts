import { describe, expect, it } from "vitest";

import { fuzzyRank, fuzzyScore } from "../lib/fuzzy";
import { setKeyPlatform, shortcutRows, type ShortcutRow } from "../lib/commands";
import { errorText } from "../lib/native";
import type { AgentProfileInfo } from "../agents/availability";
import { comboParts, sheetGroups } from "./cheatSheet";
import {
  INITIAL_PANEL,
  agentEditorOn,
  agentEditorRow,
  cliRow,
  defaultAgentRow,
  defaultAppOn,
  defaultAppRow,
  installCliMessage,
  languageChoice,
  pickedScratchDir,
  readCapabilities,
  readCliStatus,
  readEditorStates,
  readVisualStatus,
  spellingRow,
  themeChoice,
  uninstallCliMessage,
  uninstallVisualMessage,
  visualOn,
  visualRow,
  type PanelState,
} from "./rows";

const caps = { agentBridge: true, spellCheck: false, defaultApp: false };
const panel = (p: Partial<PanelState>): PanelState => ({ ...INITIAL_PANEL, settings: {}, caps, ...p });
const cliIn = { installed: true, paths: ["/home/u/.local/bin/twick"] };
const cliOut = { installed: false, paths: [], target: "/home/u/.local/bin/twick" };

describe("CLI row", () => {
  it.each([
    ["bridge false", panel({ bridge: false }), { kind: "hidden" }],
    ["status not known", panel({}), { kind: "blocked", reason: "Checking…" }],
    ["installed", panel({ cliStatus: cliIn }), { kind: "available", status: "Installed at: /home/u/.local/bin/twick" }],
    [
      "missing, with the link target the native side reports",
      panel({ cliStatus: cliOut }),
      { kind: "available", status: expect.stringMatching(/is not affected\. Install to: \/home\/u\/\.local\/bin\/twick$/) },
    ],
    ["a row message wins", panel({ cliStatus: cliIn, messages: { cli: "boom" } }), { kind: "available", status: "boom" }],
  ])("%s", (_n, state, want) => {
    expect(cliRow(state)).toEqual(want);
  });

  it.each([
    ["needs_path_hint", { needs_path_hint: true }, " (if not on PATH, add ~/.local/bin to PATH)"],
    ["no hint", { needs_path_hint: false }, undefined],
    ["wrong shape", null, undefined],
  ])("install result %s", (_n, result, want) => {
    expect(installCliMessage(result)).toBe(want);
  });

  it.each([
    ["skipped", { skipped: ["/usr/local/bin/twick"], removed: [] }, "/usr/local/bin/twick is occupied by a file not owned by this app; left in place"],
    ["removed", { skipped: [], removed: ["/home/u/.local/bin/twick"] }, undefined],
    ["neither", { skipped: [], removed: [] }, "Command-line tool is not installed"],
  ])("uninstall result %s", (_n, result, want) => {
    expect(uninstallCliMessage(result)).toBe(want);
  });
});

describe("VISUAL row", () => {
  const unconfigured = { state: "not_configured", paths: [], targets: ["~/.bashrc", "~/.profile"] };
  it.each([
    ["bridge false", panel({ bridge: false, cliStatus: cliIn, visualStatus: unconfigured }), { kind: "hidden" }],
    ["VISUAL not known", panel({ cliStatus: cliIn }), { kind: "blocked", reason: "Checking…" }],
    ["CLI not known", panel({ visualStatus: unconfigured }), { kind: "blocked", reason: "Checking…" }],
    ["CLI missing", panel({ cliStatus: cliOut, visualStatus: unconfigured }), { kind: "blocked", reason: "Install the command-line tool first" }],
    ["CLI installed", panel({ cliStatus: cliIn, visualStatus: unconfigured }), { kind: "available", status: "Writes to ~/.bashrc、~/.profile" }],
    [
      "occupied",
      panel({ cliStatus: cliIn, visualStatus: { state: "occupied", paths: ["~/.bashrc"] } }),
      { kind: "blocked", reason: "~/.bashrc already sets VISUAL; not overwritten. Remove it manually to switch" },
    ],
    [
      "configured",
      panel({ cliStatus: cliIn, visualStatus: { state: "configured", paths: ["~/.bashrc"] } }),
      { kind: "available", status: "~/.bashrc · new terminals" },
    ],
  ])("%s", (_n, state, want) => {
    expect(visualRow(state)).toEqual(want);
  });

  it("becomes available once the CLI is installed", () => {
    const before = panel({ cliStatus: cliOut, visualStatus: { state: "not_configured", paths: [] } });
    expect(visualRow(before).kind).toBe("blocked");
    expect(visualRow({ ...before, cliStatus: cliIn }).kind).toBe("available");
    expect(visualOn({ ...before, visualStatus: { state: "configured", paths: [] } })).toBe(true);
  });

  it.each([
    ["nothing changed", [], "$VISUAL is not configured"],
    ["a file changed", ["/home/u/.bashrc"], undefined],
  ])("uninstall: %s", (_n, result, want) => {
    expect(uninstallVisualMessage(result)).toBe(want);
  });
});

describe("default-app row", () => {
  const withFlag = { ...caps, defaultApp: true };
  it.each([
    ["no flag", panel({ defaultApp: { is_default: true, has_previous: true } }), { kind: "hidden" }, true],
    ["unknown", panel({ caps: withFlag }), { kind: "blocked", reason: "Checking…" }, false],
    ["default with previous", panel({ caps: withFlag, defaultApp: { is_default: true, has_previous: true } }), { kind: "available" }, true],
    [
      "default without previous",
      panel({ caps: withFlag, defaultApp: { is_default: true, has_previous: false } }),
      { kind: "blocked", reason: "Already the default, with no previous handler to hand back to" },
      true,
    ],
    ["not default", panel({ caps: withFlag, defaultApp: { is_default: false, has_previous: false } }), { kind: "available" }, false],
  ])("%s", (_n, state, want, on) => {
    expect(defaultAppRow(state)).toEqual(want);
    expect(defaultAppOn(state)).toBe(on);
  });
});

describe("agent editor row", () => {
  it.each([
    ["bridge false", panel({ bridge: false, editorStates: [] }), { kind: "hidden" }, false],
    ["not known", panel({}), { kind: "blocked", reason: "Checking…" }, false],
    ["configured", panel({ editorStates: [{ id: "claude", state: "configured" }] }), { kind: "available", status: "Set for Claude Code · new sessions" }, true],
    [
      "pending",
      panel({ editorStates: [{ id: "claude", state: "not_configured" }, { id: "codex", state: "not_configured" }] }),
      { kind: "available", status: "Will set Claude Code、Codex" },
      false,
    ],
    [
      "pending and occupied",
      panel({ editorStates: [{ id: "claude", state: "not_configured" }, { id: "codex", state: "occupied", reason: "other" }] }),
      { kind: "available", status: "Will set Claude Code · Codex already set another editor; left alone" },
      false,
    ],
    [
      "only occupied by the app's path",
      panel({ editorStates: [{ id: "claude", state: "occupied", reason: "app_path" }] }),
      { kind: "blocked", reason: "The app's path contains a space; can't write it" },
      false,
    ],
    ["nothing to set up", panel({ editorStates: [{ id: "claude", state: "missing" }] }), { kind: "blocked", reason: "No agent to set up found (Claude Code, Codex)" }, false],
  ])("%s", (_n, state, want, on) => {
    expect(agentEditorRow(readBack(state))).toEqual(want);
    expect(agentEditorOn(readBack(state))).toBe(on);
  });
});

// Editor states go through the reader as they would from the native side.
function readBack(s: PanelState): PanelState {
  return s.editorStates === null ? s : { ...s, editorStates: readEditorStates(s.editorStates) };
}

describe("spelling and default agent", () => {
  it.each([
    ["no capabilities", panel({ caps: null }), "hidden"],
    ["flag absent", panel({}), "hidden"],
    ["flag set", panel({ caps: { ...caps, spellCheck: true } }), "available"],
    ["settings not known", panel({ caps: { ...caps, spellCheck: true }, settings: null }), "blocked"],
  ])("spelling: %s", (_n, state, kind) => {
    expect(spellingRow(state).kind).toBe(kind);
  });

  const profile = (id: string, kind: "agent" | "shell", installed: boolean): AgentProfileInfo => ({
    id,
    name: id,
    kind,
    installed,
    resumable: false,
    command: id,
    setup: null,
  });
  it.each([
    ["bridge false", false, [profile("claude", "agent", true)], "unavailable"],
    ["only the shell", true, [profile("shell", "shell", true)], "blocked"],
    ["agent not installed", true, [profile("codex", "agent", false)], "blocked"],
    ["an installed agent", true, [profile("codex", "agent", true)], "available"],
  ])("default agent: %s", (_n, bridge, profiles, kind) => {
    expect(defaultAgentRow(bridge, profiles).kind).toBe(kind);
  });
});

describe("answers of the wrong shape count as not known", () => {
  it.each([
    ["cli", readCliStatus, { installed: "yes", paths: [] }],
    ["cli paths", readCliStatus, { installed: true, paths: [1] }],
    ["visual", readVisualStatus, { state: 3, paths: [] }],
    ["editor", readEditorStates, [{ id: "claude" }]],
    ["editor not a list", readEditorStates, { id: "claude", state: "configured" }],
  ])("%s", (_n, reader, answer) => {
    expect((reader as (v: unknown) => unknown)(answer)).toBeNull();
  });

  it("capabilities: absent flags are off, a missing bridge flag is on", () => {
    expect(readCapabilities({})).toEqual({ agentBridge: true, spellCheck: false, defaultApp: false });
    expect(readCapabilities({ agentBridge: false, spellCheck: true })).toEqual({ agentBridge: false, spellCheck: true, defaultApp: false });
  });

  it.each([
    [null, "system"],
    ["ja", "ja"],
    ["klingon", "system"],
    [7, "system"],
  ])("language %j shows %s", (value, want) => {
    expect(languageChoice(value, ["zh", "ja", "ko", "en"])).toBe(want);
  });

  it.each([
    [null, "system"],
    ["dark", "dark"],
    ["sepia", "system"],
  ])("theme %j shows %s", (value, want) => {
    expect(themeChoice(value)).toBe(want);
  });
});

describe("scratch folder picker", () => {
  it.each([
    ["cancelled", null, null, null],
    ["empty list", [], null, null],
    ["same folder", "/home/u/notes", "/home/u/notes", null],
    ["new folder", ["/home/u/my {notes}"], null, "/home/u/my {notes}"],
    ["backslashes are name bytes on Linux", "/home/u/a\\b", null, "/home/u/a\\b"],
  ])("%s", (_n, answer, current, want) => {
    expect(pickedScratchDir(answer, current)).toBe(want);
  });
});

describe("fuzzy score", () => {
  it.each([
    ["", "anything", 0],
    ["ab", "ab", 2 + 2 + 2 + 3 - 0.02],
    ["b", "a/b", 2 + 2 - 0.03],
    ["a", "a/b", 1 + 2 - 0.03],
    ["z", "abc", null],
    ["ba", "ab", null],
  ])("%j in %j", (q, c, want) => {
    const got = fuzzyScore(q, c);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 6);
  });

  it("ranks best first, keeps input order for equal scores, drops non-matches", () => {
    const items = ["xx/save", "save", "sbve", "other", "sv"];
    // "sv" is adjacent; "save" and "sbve" tie and keep their order; the folder prefix costs length.
    expect(fuzzyRank(items, "sv", (s) => s)).toEqual(["sv", "save", "sbve", "xx/save"]);
    expect(fuzzyRank(items, "", (s) => s)).toEqual(items);
  });
});

describe("cheat sheet", () => {
  const rows: ShortcutRow[] = [
    { label: "Save", combos: ["mod+s"], group: "file", separator: "or" },
    { label: "Go to tab 1–9", combos: ["mod+1", "mod+9"], group: "navigation", separator: "range" },
    { label: "Bold", combos: ["mod+b"], group: "editing", separator: "or" },
    { label: "Zoom in", combos: ["mod+=", "mod+plus"], group: "view", separator: "or" },
    { label: "Full screen", combos: ["f11"], group: "app", separator: "or" },
  ];
  it("groups in the fixed order", () => {
    expect(sheetGroups(rows, "").map((g) => g.group)).toEqual(["navigation", "editing", "file", "view", "app"]);
  });
  it("a search keeps matching rows only; no match leaves nothing; clearing restores every group", () => {
    expect(sheetGroups(rows, "zoom").map((g) => g.rows.map((r) => r.label))).toEqual([["Zoom in"]]);
    expect(sheetGroups(rows, "qqq")).toEqual([]);
    expect(sheetGroups(rows, "").flatMap((g) => g.rows)).toHaveLength(rows.length);
  });
  it.each([
    [rows[1], ["Ctrl+1", "–", "Ctrl+9"]],
    [rows[3], ["Ctrl+=", "/", "Ctrl++"]],
    [rows[4], ["F11"]],
  ])("key caps of %j", (row, want) => {
    expect(comboParts(row, (c) => (c === "f11" ? "F11" : c.replace("mod", "Ctrl").replace("plus", "+")))).toEqual(want);
  });
});

describe("native rows of the cheat sheet", () => {
  it.each([
    ["linux", "f11"],
    ["macos", "ctrl+mod+f"],
  ] as const)("full screen on %s is %s", (p, combo) => {
    setKeyPlatform(p);
    try {
      const full = shortcutRows().find((r) => r.menuItem === "fullscreen");
      expect(full?.combos).toEqual([combo]);
    } finally {
      setKeyPlatform(null);
    }
  });
});

describe("integration failures name the Linux places", () => {
  it.each([
    [
      { code: "CLI_INSTALL_FAILED", params: { detail: "denied", source: "/opt/my apps/bin/twick" } },
      "Automatic install failed (denied). Manual install: mkdir -p ~/.local/bin && ln -s /opt/my apps/bin/twick ~/.local/bin/twick",
    ],
    [{ code: "CLI_UNINSTALL_FAILED", params: { detail: "busy" } }, "Automatic uninstall failed (busy). Manual removal: rm ~/.local/bin/twick (or /usr/local/bin/twick)"],
    [{ code: "VISUAL_INSTALL_FAILED", params: { detail: "{x}" } }, 'Automatic configuration failed ({x}). Manual setup: add export VISUAL="twick --wait" to ~/.bashrc'],
  ])("%j", (error, want) => {
    expect(errorText(error)).toBe(want);
  });
});
