// The announcement cards: one queue (only its head shows), the What's New check against the last
// version seen, the setup check over the integrations, and what dismissing each card records.

import { createStore } from "../lib/store";
import { translate, type TranslationKey } from "../lib/i18n";
import { showNotice } from "../lib/notices";
import { call, report, type Settings } from "../lib/native";

export type Card = { kind: "whatsNew"; record: boolean } | { kind: "setup"; items: SetupStepId[] };

export const RELEASE_NOTES = {
  version: "0.15.6",
  body: [
    "The window comes to the desktop you're on",
    "- One setup card: open .md files here, install twick, write agent prompts with ⌃G",
    "- Menu-bar icon: left-click summons the window to your desktop, right-click shows the menu",
    "- ⌥⌘M shrinks the window to a mini size; narrow windows get a compact top row",
    "- Tables now show strikethrough and math inside cells",
  ].join("\n"),
};

export const CHANGELOG_URL = "https://tarnwick.app/changelog";
export const SUPPORT_URL = "https://tarnwick.app/support";

export type SetupStepId = "defaultApp" | "cli" | "agentEditor";
export const SETUP_CARD_REV = 1;
export const SETUP_STEPS: { id: SetupStepId; since: number; label: TranslationKey; hint: TranslationKey }[] = [
  { id: "defaultApp", since: 1, label: "setupCard.defaultApp", hint: "setupCard.defaultAppHint" },
  { id: "cli", since: 1, label: "setupCard.cli", hint: "setupCard.cliHint" },
  { id: "agentEditor", since: 1, label: "setupCard.agentEditor", hint: "setupCard.agentEditorHint" },
];

/** A version text as [major, minor, patch], or null when it is anything else. */
export function parseVersion(text: unknown): [number, number, number] | null {
  if (typeof text !== "string") return null;
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function compareVersions(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

export function whatsNewCard(running: string, lastSeen: unknown): Card | null {
  const r = parseVersion(running);
  if (r === null) return null;
  const seen = parseVersion(lastSeen);
  if (seen !== null && compareVersions(r, seen) <= 0) return null;
  return { kind: "whatsNew", record: true };
}

// ---- the queue ----

export const cardQueue = createStore<Card[]>([]);

export function addCards(cards: readonly Card[]): void {
  const next = [...cardQueue.get()];
  for (const c of cards) if (!next.some((q) => q.kind === c.kind)) next.push(c);
  next.sort((a, b) => (a.kind === b.kind ? 0 : a.kind === "whatsNew" ? -1 : 1));
  cardQueue.set(next);
}

export function showWhatsNew(): void {
  addCards([{ kind: "whatsNew", record: false }]);
}

// ---- the native side, replaceable in tests ----

export interface CardDeps {
  readSettings(): Promise<Settings>;
  patchSettings(patch: Record<string, unknown>): Promise<unknown>;
  call(cmd: string): Promise<unknown>;
}

export interface SetupFacts {
  capabilities: { agentBridge?: unknown; defaultApp?: unknown } | null;
  defaultApp: { is_default?: unknown } | null;
  cli: { installed?: unknown } | null;
  editor: { state?: unknown }[] | null;
}

/** The steps the setup card offers, in table order. */
export function setupItems(facts: SetupFacts, rev: number): SetupStepId[] {
  const caps = facts.capabilities ?? {};
  const states = Array.isArray(facts.editor) ? facts.editor : null;
  const configured = states?.filter((s) => s.state === "configured").length ?? 0;
  const pending = states?.filter((s) => s.state === "not_configured").length ?? 0;
  const applies: Record<SetupStepId, boolean> = {
    defaultApp: caps.defaultApp === true,
    cli: caps.agentBridge === true,
    agentEditor: caps.agentBridge === true && states !== null && configured + pending > 0,
  };
  const satisfied: Record<SetupStepId, boolean> = {
    defaultApp: facts.defaultApp?.is_default === true,
    cli: facts.cli?.installed === true,
    agentEditor: pending === 0,
  };
  return SETUP_STEPS.filter((s) => s.since > rev && applies[s.id] && !satisfied[s.id]).map((s) => s.id);
}

const revOf = (s: Settings | null): number => (typeof s?.setup_card_rev === "number" ? s.setup_card_rev : 0);

export async function setupCard(deps: CardDeps): Promise<Card | null> {
  const settings = await deps.readSettings();
  const capabilities = (await deps.call("capabilities")) as SetupFacts["capabilities"];
  const wantsDefault = capabilities?.defaultApp === true;
  const wantsBridge = capabilities?.agentBridge === true;
  const [defaultApp, cli, editor] = await Promise.all([
    wantsDefault ? deps.call("default_app_status") : null,
    wantsBridge ? deps.call("cli_status") : null,
    wantsBridge ? deps.call("agent_editor_status") : null,
  ]);
  const rev = revOf(settings);
  const items = setupItems(
    { capabilities, defaultApp: defaultApp as SetupFacts["defaultApp"], cli: cli as SetupFacts["cli"], editor: editor as SetupFacts["editor"] },
    rev,
  );
  if (items.length === 0) {
    if (rev < SETUP_CARD_REV) await deps.patchSettings({ setup_card_rev: SETUP_CARD_REV });
    return null;
  }
  return { kind: "setup", items };
}

export async function prepareCards(deps: CardDeps = nativeDeps): Promise<void> {
  const [whatsNew, setup] = await Promise.all([
    deps.readSettings().then(
      (s) => whatsNewCard(RELEASE_NOTES.version, s.last_seen_version),
      (e) => (report(e, { onError: "log" }, "update announcement"), null),
    ),
    setupCard(deps).catch((e) => (report(e, { onError: "log" }, "setup card"), null)),
  ]);
  addCards([whatsNew, setup].filter((c): c is Card => c !== null));
}

export async function dismissWhatsNew(deps: CardDeps = nativeDeps): Promise<void> {
  const [head, ...rest] = cardQueue.get();
  if (head?.kind !== "whatsNew") return;
  cardQueue.set(rest);
  if (head.record) {
    await deps.patchSettings({ last_seen_version: RELEASE_NOTES.version }).catch((e) => report(e, { onError: "log" }, "record announcement seen"));
  }
}

export async function applySetup(chosen: readonly SetupStepId[], deps: CardDeps = nativeDeps): Promise<void> {
  const [head, ...rest] = cardQueue.get();
  if (head?.kind !== "setup") return;
  cardQueue.set(rest);
  for (const id of chosen) {
    // Each action runs on its own; one failing does not hold back the others.
    void runStep(id, deps).catch((e) => report(e, { key: "setup card" }, "setup card"));
  }
  try {
    const settings = await deps.readSettings();
    await deps.patchSettings({ setup_card_rev: Math.max(revOf(settings), SETUP_CARD_REV) });
  } catch (e) {
    report(e, { onError: "log" }, "record setup card seen");
  }
}

async function runStep(id: SetupStepId, deps: CardDeps): Promise<void> {
  if (id === "defaultApp") await deps.call("set_default_app");
  else if (id === "agentEditor") await deps.call("agent_editor_enable");
  else {
    const r = await deps.call("install_cli");
    if (r !== null && typeof r === "object" && (r as { needs_path_hint?: unknown }).needs_path_hint === true) {
      showNotice({ kind: "info", msg: translate("settings.cliPathHint").trim() });
    }
  }
}

const nativeDeps: CardDeps = {
  readSettings: () => call<Settings>("get_settings", undefined, { onError: "throw" }),
  patchSettings: (patch) => call("patch_settings", { patch }, { onError: "throw" }),
  call: (cmd) => call<unknown>(cmd, undefined, { onError: "throw" }),
};
