import { beforeEach, describe, expect, it } from "vitest";

import { applySetup, cardQueue, compareVersions, dismissWhatsNew, parseVersion, prepareCards, setupItems, showWhatsNew, whatsNewCard, type CardDeps } from "./cards";
import { inline, noteBlocks, splitTitle } from "./notes";
import { notices } from "../lib/notices";

describe("versions", () => {
  it.each([
    ["0.15.6", [0, 15, 6]],
    [" 1.2.3 ", [1, 2, 3]],
    ["v0.15.6", null],
    ["0.15", null],
    ["0.15.6-beta", null],
    [null, null],
  ])("%j parses as %j", (text, want) => {
    expect(parseVersion(text)).toEqual(want);
  });

  it("compares numerically", () => {
    expect(compareVersions([0, 15, 10], [0, 15, 6])).toBe(1);
    expect(compareVersions([0, 9, 9], [0, 15, 6])).toBe(-1);
  });

  it.each([
    ["never seen", null, true],
    ["same version", "0.15.6", false],
    ["a later one seen", "0.15.10", false],
    ["an older one", "0.9.9", true],
    ["unparsable", "v0.15.6", true],
  ])("What's New when %s", (_n, seen, shows) => {
    expect(whatsNewCard("0.15.6", seen) !== null).toBe(shows);
  });
});

describe("release notes", () => {
  it("splits paragraphs, headings and lists; the first block is the title", () => {
    const blocks = noteBlocks("Title line\r\n<!-- hidden -->\n- one\n  more\n* two\n\n## Fixes\ntext a\ntext b\n```\n# not a heading\n```");
    expect(blocks).toEqual([
      { t: "p", text: "Title line" },
      { t: "ul", items: ["one more", "two"] },
      { t: "h", text: "Fixes" },
      { t: "p", text: "text a text b ``` # not a heading ```" },
    ]);
    expect(splitTitle(blocks).title).toBe("Title line");
  });

  it.each([
    ["<b>bold</b>", [{ t: "text", text: "<b>bold</b>" }]],
    ["a \\*b\\* c", [{ t: "text", text: "a *b* c" }]],
    ["run `twick` now", [{ t: "text", text: "run " }, { t: "code", text: "twick" }, { t: "text", text: " now" }]],
    ["**big _x_**", [{ t: "strong", children: [{ t: "text", text: "big " }, { t: "em", children: [{ t: "text", text: "x" }] }] }]],
    ["snake_case_name", [{ t: "text", text: "snake_case_name" }]],
    ["a * b", [{ t: "text", text: "a * b" }]],
    ["see [the log](https://x.test/c)", [{ t: "text", text: "see " }, { t: "link", href: "https://x.test/c", children: [{ t: "text", text: "the log" }] }]],
    ["[no target] (x)", [{ t: "text", text: "[no target] (x)" }]],
  ])("inline %j", (text, want) => {
    expect(inline(text)).toEqual(want);
  });
});

describe("setup steps", () => {
  const all = { agentBridge: true, defaultApp: true };
  it.each([
    ["nothing set up", { capabilities: all, defaultApp: { is_default: false }, cli: { installed: false }, editor: [{ state: "not_configured" }] }, 0, ["defaultApp", "cli", "agentEditor"]],
    ["all set up", { capabilities: all, defaultApp: { is_default: true }, cli: { installed: true }, editor: [{ state: "configured" }] }, 0, []],
    ["no default-app flag", { capabilities: { agentBridge: true }, defaultApp: null, cli: { installed: false }, editor: [] }, 0, ["cli"]],
    ["no bridge", { capabilities: { defaultApp: true }, defaultApp: { is_default: false }, cli: null, editor: null }, 0, ["defaultApp"]],
    ["revision already seen", { capabilities: all, defaultApp: { is_default: false }, cli: { installed: false }, editor: [] }, 1, []],
  ])("%s", (_n, facts, rev, want) => {
    expect(setupItems(facts, rev)).toEqual(want);
  });
});

function fakeDeps(settings: Record<string, unknown>, answers: Record<string, unknown>, failing: string[] = []) {
  const calls: string[] = [];
  const patches: Record<string, unknown>[] = [];
  const deps: CardDeps = {
    readSettings: async () => ({ resident: true, language: null, theme: null, ...settings }),
    patchSettings: async (p) => {
      patches.push(p);
      Object.assign(settings, p);
      return settings;
    },
    call: async (cmd) => {
      calls.push(cmd);
      if (failing.includes(cmd)) throw { code: "unknown", params: { detail: cmd } };
      return answers[cmd] ?? null;
    },
  };
  return { deps, calls, patches };
}

const NOTHING_SET_UP = {
  capabilities: { agentBridge: true, defaultApp: true },
  default_app_status: { is_default: false, has_previous: false },
  cli_status: { installed: false, paths: [] },
  agent_editor_status: [{ id: "claude", state: "not_configured" }],
};
const SET_UP = {
  capabilities: { agentBridge: true, defaultApp: true },
  default_app_status: { is_default: true, has_previous: true },
  cli_status: { installed: true, paths: ["/x"] },
  agent_editor_status: [{ id: "claude", state: "configured" }, { id: "codex", state: "configured" }],
};

describe("card queue", () => {
  beforeEach(() => {
    cardQueue.set([]);
    notices.clear();
  });

  it("a set-up machine shows no setup card and records revision 1 at once", async () => {
    const { deps, patches } = fakeDeps({ last_seen_version: "0.15.6", setup_card_rev: 0 }, SET_UP);
    await prepareCards(deps);
    expect(cardQueue.get()).toEqual([]);
    expect(patches).toEqual([{ setup_card_rev: 1 }]);
  });

  it("first start queues What's New then the setup card; Got it records the version", async () => {
    const { deps, patches } = fakeDeps({ last_seen_version: null, setup_card_rev: 0 }, NOTHING_SET_UP);
    await prepareCards(deps);
    expect(cardQueue.get()).toEqual([{ kind: "whatsNew", record: true }, { kind: "setup", items: ["defaultApp", "cli", "agentEditor"] }]);
    showWhatsNew();
    expect(cardQueue.get()).toHaveLength(2);
    await dismissWhatsNew(deps);
    expect(patches).toEqual([{ last_seen_version: "0.15.6" }]);
    expect(cardQueue.get()[0].kind).toBe("setup");
  });

  it("OK with the CLI switched off runs the other two actions and stores revision 1", async () => {
    const { deps, calls, patches } = fakeDeps({ setup_card_rev: 0 }, NOTHING_SET_UP);
    cardQueue.set([{ kind: "setup", items: ["defaultApp", "cli", "agentEditor"] }]);
    await applySetup(["defaultApp", "agentEditor"], deps);
    expect(calls.sort()).toEqual(["agent_editor_enable", "set_default_app"]);
    expect(patches).toEqual([{ setup_card_rev: 1 }]);
    expect(cardQueue.get()).toEqual([]);
  });

  it("Skip stores revision 1 only", async () => {
    const { deps, calls, patches } = fakeDeps({ setup_card_rev: 0 }, NOTHING_SET_UP);
    cardQueue.set([{ kind: "setup", items: ["cli"] }]);
    await applySetup([], deps);
    expect(calls).toEqual([]);
    expect(patches).toEqual([{ setup_card_rev: 1 }]);
  });

  it("a failing step is a notice; the other steps run and the revision is still stored", async () => {
    const { deps, calls, patches } = fakeDeps({ setup_card_rev: 0 }, NOTHING_SET_UP, ["set_default_app"]);
    cardQueue.set([{ kind: "setup", items: ["defaultApp", "agentEditor"] }]);
    const before = notices.notices.length;
    await applySetup(["defaultApp", "agentEditor"], deps);
    await expect.poll(() => notices.notices.length).toBe(before + 1);
    expect(calls).toContain("agent_editor_enable");
    expect(patches).toEqual([{ setup_card_rev: 1 }]);
  });

  it("a manual What's New records nothing when dismissed", async () => {
    const { deps, patches } = fakeDeps({ last_seen_version: "0.15.6" }, {});
    showWhatsNew();
    await dismissWhatsNew(deps);
    expect(patches).toEqual([]);
    expect(cardQueue.get()).toEqual([]);
  });

  it("a failing check shows no card of that kind", async () => {
    const { deps, patches } = fakeDeps({ last_seen_version: "0.15.6", setup_card_rev: 0 }, NOTHING_SET_UP, ["cli_status"]);
    await prepareCards(deps);
    expect(cardQueue.get()).toEqual([]);
    expect(patches).toEqual([]);
  });
});
