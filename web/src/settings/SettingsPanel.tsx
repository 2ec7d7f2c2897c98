// The settings panel: every persisted preference and the machine-wide integrations, read afresh on
// each opening. Writes change the local copy at once and then the settings file; integration
// actions show their outcome in their own row, never as notices.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { Info, X } from "lucide-react";
import { call, errorText, onSettingsChanged, patchSettings, readSettings, report, type Settings } from "../lib/native";
import { currentLanguage, LANGUAGE_NAMES, normalizeLanguage, SUPPORTED_LANGUAGES, translate, type Language } from "../lib/i18n";
import { firstKey, getCommand, keyLabel, menuItemsFor, runCommand, withPlatformKeys, type MenuRow } from "../lib/commands";
import { pushLayer } from "../lib/layers";
import { tipAttributes } from "../lib/tooltips";
import { useStore } from "../lib/store";
import Toggle from "../components/Toggle";
import CommandLink from "../components/CommandLink";
import { ContextMenu } from "../components/ContextMenu";
import { availability } from "../agents/availability";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import { ProductGlyph } from "./ProductGlyph";
import {
  INITIAL_PANEL,
  agentCandidates,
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
  readDefaultApp,
  readEditorStates,
  readVisualStatus,
  spellingRow,
  themeChoice,
  uninstallCliMessage,
  uninstallVisualMessage,
  visualOn,
  visualRow,
  type PanelState,
  type RowState,
} from "./rows";

type Message = keyof PanelState["messages"];

function Row({ label, desc, state, control, name }: { label: string; desc?: string; state: RowState; control?: ReactNode; name: string }) {
  if (state.kind === "hidden") return null;
  const line = state.kind === "available" ? state.status : state.reason;
  return (
    <div className="tw-settings-row py-2" data-row={name} data-state={state.kind}>
      <div className="flex items-center gap-2">
        <span className="text-sm">{label}</span>
        {desc ? (
          <span className="text-neutral-400" aria-label={desc} {...tipAttributes(desc)}>
            <Info size={13} />
          </span>
        ) : null}
        <span className="flex-1" />
        {state.kind !== "unavailable" ? control : null}
      </div>
      {line ? <div className="tw-settings-line mt-0.5 text-xs break-words text-neutral-500">{line}</div> : null}
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mt-4">
      <h3 className="text-[11px] font-semibold tracking-wide text-neutral-500 uppercase [font-variant:small-caps]">{title}</h3>
      <div className="divide-y divide-neutral-100 dark:divide-neutral-800">{children}</div>
    </section>
  );
}

const buttonClass =
  "rounded border border-neutral-300 px-2 py-0.5 text-xs hover:bg-neutral-100 disabled:opacity-40 aria-pressed:bg-neutral-200 dark:border-neutral-600 dark:hover:bg-neutral-800 dark:aria-pressed:bg-neutral-700";

export default function SettingsPanel({ ws, onClose }: { ws: Workspace; onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const [s, setState] = useState<PanelState>(INITIAL_PANEL);
  const [version, setVersion] = useState("");
  const [resolved, setResolved] = useState<Language>(currentLanguage());
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);
  const live = useRef(true);
  const outline = useWorkspace(ws, (w) => w.outlineOverlay);
  const agents = useStore(availability);

  const patch = (p: Partial<PanelState>) => {
    if (live.current) setState((cur) => ({ ...cur, ...p }));
  };
  const setMessage = (row: Message, text: string | undefined) => {
    if (!live.current) return;
    setState((cur) => {
      const messages = { ...cur.messages };
      if (text === undefined) delete messages[row];
      else messages[row] = text;
      return { ...cur, messages };
    });
  };

  const askVisual = () =>
    call<unknown>("visual_status", undefined, { onError: "log" }).then((v) => patch({ visualStatus: readVisualStatus(v) }));
  const askCli = () =>
    call<unknown>("cli_status", undefined, { onError: "log" }).then((v) => {
      const c = readCliStatus(v);
      patch({ cliStatus: c });
      if (c !== null) void askVisual();
    });

  useEffect(() => {
    live.current = true;
    const remove = pushLayer({ modal: true, dismiss: () => close.current(), element: dialog.current });
    void readSettings().then(
      (v) => patch({ settings: v }),
      (e) => report(e, undefined, "read settings"),
    );
    void call<unknown>("app_version", undefined, { onError: "log" }).then((v) => {
      if (live.current && typeof v === "string") setVersion(v);
    });
    void call<unknown>("capabilities", undefined, { onError: "log" }).then((v) => {
      const caps = readCapabilities(v);
      const bridge = caps?.agentBridge ?? true;
      patch({ caps, bridge });
      void call<unknown>("default_app_status", undefined, { onError: "log" }).then((d) => patch({ defaultApp: readDefaultApp(d) }));
      if (bridge) {
        void askCli();
        void call<unknown>("agent_editor_status", undefined, { onError: "log" }).then((d) => patch({ editorStates: readEditorStates(d) }));
      }
    });
    let unlisten: (() => void) | null = null;
    void onSettingsChanged((v) => patch({ settings: v })).then((u) => {
      if (live.current) unlisten = u;
      else u();
    });
    return () => {
      live.current = false;
      remove();
      unlisten?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const write = async (p: Record<string, unknown>) => {
    setState((cur) => (cur.settings === null ? cur : { ...cur, settings: { ...cur.settings, ...p } as Settings }));
    try {
      const next = await patchSettings(p);
      patch({ settings: next });
    } catch (e) {
      report(e, undefined, "write settings");
      try {
        patch({ settings: await readSettings() });
      } catch (again) {
        report(again, { onError: "log" }, "re-read settings");
      }
    }
  };

  const act = async (row: Message, cmd: string, after: (result: unknown) => void) => {
    try {
      const result = await call<unknown>(cmd, undefined, { onError: "throw" });
      after(result);
    } catch (e) {
      setMessage(row, errorText(e));
    }
  };

  const settings = s.settings;
  const known = settings !== null;
  const theme = themeChoice(settings?.theme);
  const lang = languageChoice(settings?.language, SUPPORTED_LANGUAGES);

  const chooseTheme = (t: "system" | "light" | "dark") => {
    setState((cur) => (cur.settings === null ? cur : { ...cur, settings: { ...cur.settings, theme: t === "system" ? null : t } }));
    runCommand(t === "system" ? "view.themeSystem" : t === "light" ? "view.themeLight" : "view.themeDark", {}, { source: "ui" });
  };

  const chooseLanguage = async (value: string) => {
    const pref = value === "system" ? null : value;
    if (pref === (settings?.language ?? null)) return;
    await write({ language: pref });
    const answer = await call<unknown>("resolve_language", { pref }, { onError: "log" });
    const r = normalizeLanguage(typeof answer === "string" ? answer : null);
    if (r !== null && live.current) setResolved(r);
  };

  const relaunch = async () => {
    setMessage("language", undefined);
    await ws.docs.flush();
    const failed = ws.docs.state.saveError;
    if (failed !== null) {
      setMessage("language", translate("settings.relaunchFailed", { detail: failed }));
      return;
    }
    try {
      await call("relaunch", undefined, { onError: "throw" });
    } catch (e) {
      setMessage("language", errorText(e));
    }
  };

  const chooseScratch = async () => {
    const answer = await call<unknown>("dialog_open", { directory: true }, { key: "folder-picker" }).catch(() => null);
    const path = pickedScratchDir(answer, settings?.scratch_dir);
    if (path !== null) await write({ scratch_dir: path });
  };

  const candidates = agentCandidates(agents.profiles);
  const preferred = candidates.find((p) => p.id === agents.preferredAgent) ?? null;
  const openAgentMenu = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const rows = menuItemsFor([
      candidates.map((p) => ({ id: "agent.setDefault", ctx: { value: p.id }, label: p.name, active: p.id === agents.preferredAgent })),
    ]);
    setMenu({ x: r.left, y: r.bottom + 2, rows });
  };

  const helpEntry = (key: "settings.shortcuts" | "settings.openWelcome" | "settings.sendFeedback", command: string, cap?: string | null) => (
    <button
      type="button"
      className="tw-settings-help flex w-full items-center rounded px-2 py-1.5 text-left text-sm hover:bg-neutral-100 dark:hover:bg-neutral-800"
      data-command={command}
      onClick={() => {
        close.current();
        runCommand(command, {}, { source: "ui" });
      }}
    >
      <span className="flex-1">{translate(key)}</span>
      {cap ? <kbd className="tw-keycap rounded border border-neutral-300 px-1 text-[11px] dark:border-neutral-600">{keyLabel(cap)}</kbd> : null}
    </button>
  );
  const registered = (id: string) => getCommand(id) !== undefined;

  const cli = cliRow(s);
  const editor = agentEditorRow(s);
  const visual = visualRow(s);
  const defApp = defaultAppRow(s);
  const spelling = spellingRow(s);
  const defAgent = defaultAgentRow(s.bridge, agents.profiles);
  const available = (r: RowState) => r.kind === "available";
  const langMessage = s.messages.language;
  const showRelaunch = resolved !== currentLanguage();

  return (
    <div className="tw-settings-scrim fixed inset-0 z-40 flex items-start justify-center bg-black/30 pt-10" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={translate("settings.title")}
        className="tw-settings flex max-h-[85vh] w-[560px] max-w-[92vw] flex-col rounded-lg bg-white text-neutral-800 shadow-xl dark:bg-neutral-900 dark:text-neutral-100"
        data-known={known ? "true" : "false"}
      >
        <div className="flex items-center border-b border-neutral-200 px-4 py-2 dark:border-neutral-700">
          <h2 className="flex-1 text-base font-semibold">{translate("settings.title")}</h2>
          <button type="button" className="tw-settings-close rounded p-1 hover:bg-neutral-100 dark:hover:bg-neutral-800" aria-label={translate("tab.close")} {...tipAttributes(translate("tab.close"))} onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="overflow-y-auto px-4 pb-4">
          <Group title={translate("settings.groupAppearance")}>
            <Row
              name="theme"
              label={translate("settings.appearance")}
              state={known ? { kind: "available" } : { kind: "blocked", reason: translate("settings.detecting") }}
              control={
                <div className="flex gap-1">
                  {(["system", "light", "dark"] as const).map((t) => (
                    <button key={t} type="button" className={buttonClass} data-theme-choice={t} aria-pressed={theme === t} disabled={!known} onClick={() => chooseTheme(t)}>
                      {translate(t === "system" ? "settings.themeSystem" : t === "light" ? "settings.themeLight" : "settings.themeDark")}
                    </button>
                  ))}
                </div>
              }
            />
            <Row
              name="language"
              label={translate("settings.language")}
              state={known ? { kind: "available", status: langMessage } : { kind: "blocked", reason: translate("settings.detecting") }}
              control={
                <div className="flex items-center gap-2">
                  {showRelaunch ? (
                    <button type="button" className={`${buttonClass} tw-settings-relaunch`} onClick={() => void relaunch()}>
                      {translate("settings.relaunch")}
                    </button>
                  ) : null}
                  <select className="tw-settings-language rounded border border-neutral-300 bg-transparent px-1 text-xs dark:border-neutral-600" value={lang} disabled={!known} onChange={(e) => void chooseLanguage(e.target.value)}>
                    <option value="system">{translate("settings.langSystem")}</option>
                    {SUPPORTED_LANGUAGES.map((l) => (
                      <option key={l} value={l}>
                        {LANGUAGE_NAMES[l]}
                      </option>
                    ))}
                  </select>
                </div>
              }
            />
            <Row
              name="outline"
              label={translate("settings.outlineOverlay")}
              desc={translate("settings.outlineOverlayDesc")}
              state={{ kind: "available" }}
              control={<Toggle checked={outline} ariaLabel={translate("settings.outlineOverlay")} onChange={() => runCommand("view.toggleOutlineOverlay", {}, { source: "ui" })} />}
            />
            <Row
              name="spelling"
              label={translate("settings.checkSpelling")}
              desc={translate("settings.checkSpellingDesc")}
              state={spelling}
              control={<Toggle checked={settings?.check_spelling === true} disabled={!available(spelling)} ariaLabel={translate("settings.checkSpelling")} onChange={(v) => void write({ check_spelling: v })} />}
            />
          </Group>

          <Group title={translate("settings.groupFiles")}>
            <Row
              name="scratch"
              label={translate("settings.scratchDir")}
              state={
                known
                  ? {
                      kind: "available",
                      status:
                        typeof settings?.scratch_dir === "string"
                          ? translate("settings.scratchDirAt", { path: settings.scratch_dir })
                          : translate("settings.scratchDirDefault", { path: "~/Tarnwick" }),
                    }
                  : { kind: "blocked", reason: translate("settings.detecting") }
              }
              control={
                <div className="flex gap-1">
                  {typeof settings?.scratch_dir === "string" ? (
                    <button type="button" className={buttonClass} data-action="scratch-reset" onClick={() => void write({ scratch_dir: null })}>
                      {translate("settings.scratchDirReset")}
                    </button>
                  ) : null}
                  <button type="button" className={buttonClass} data-action="scratch-choose" disabled={!known} onClick={() => void chooseScratch()}>
                    {translate("settings.scratchDirChoose")}
                  </button>
                </div>
              }
            />
          </Group>

          <Group title={translate("settings.groupAgent")}>
            <Row
              name="defaultAgent"
              label={translate("settings.defaultAgentLabel")}
              desc={translate("settings.defaultAgentHint")}
              state={known || defAgent.kind !== "available" ? defAgent : { kind: "blocked", reason: translate("settings.detecting") }}
              control={
                <button type="button" className={buttonClass} data-action="default-agent" disabled={!known || candidates.length === 0} onClick={openAgentMenu}>
                  {preferred ? preferred.name : translate("settings.defaultAgentNone")}
                </button>
              }
            />
          </Group>

          <Group title={translate("settings.groupSystem")}>
            <Row
              name="resident"
              label={translate("settings.resident")}
              desc={translate("settings.residentDesc")}
              state={known ? { kind: "available" } : { kind: "blocked", reason: translate("settings.detecting") }}
              control={<Toggle checked={settings?.resident !== false} disabled={!known} ariaLabel={translate("settings.resident")} onChange={(v) => void write({ resident: v })} />}
            />
            <Row
              name="cli"
              label={translate("settings.cliLabel")}
              state={cli}
              control={
                <Toggle
                  checked={s.cliStatus?.installed === true}
                  disabled={!available(cli)}
                  ariaLabel={translate("settings.cliLabel")}
                  onChange={(on) =>
                    void act("cli", on ? "install_cli" : "uninstall_cli", (r) => setMessage("cli", on ? installCliMessage(r) : uninstallCliMessage(r))).then(askCli)
                  }
                />
              }
            />
            <Row
              name="agentEditor"
              label={withPlatformKeys(translate("settings.agentEditorLabel"))}
              desc={translate("settings.agentEditorDesc")}
              state={editor}
              control={
                <Toggle
                  checked={agentEditorOn(s)}
                  disabled={!available(editor)}
                  ariaLabel={withPlatformKeys(translate("settings.agentEditorLabel"))}
                  onChange={(on) =>
                    void act("agentEditor", on ? "agent_editor_enable" : "agent_editor_disable", (r) => {
                      const states = readEditorStates(r);
                      if (states !== null) patch({ editorStates: states });
                      setMessage("agentEditor", undefined);
                    })
                  }
                />
              }
            />
            <Row
              name="visual"
              label={translate("settings.visualLabel")}
              desc={translate("settings.visualDesc")}
              state={visual}
              control={
                <Toggle
                  checked={visualOn(s)}
                  disabled={!available(visual)}
                  ariaLabel={translate("settings.visualLabel")}
                  onChange={(on) =>
                    void act("visual", on ? "install_visual" : "uninstall_visual", (r) => setMessage("visual", on ? undefined : uninstallVisualMessage(r))).then(askVisual)
                  }
                />
              }
            />
            <Row
              name="defaultApp"
              label={translate("settings.defaultAppLabel")}
              state={defApp}
              control={
                <Toggle
                  checked={defaultAppOn(s)}
                  disabled={!available(defApp)}
                  ariaLabel={translate("settings.defaultAppLabel")}
                  onChange={() =>
                    void act("defaultApp", defaultAppOn(s) ? "revert_default_app" : "set_default_app", (r) => {
                      const d = readDefaultApp(r);
                      if (d !== null) patch({ defaultApp: d });
                      setMessage("defaultApp", undefined);
                    })
                  }
                />
              }
            />
          </Group>

          <Group title={translate("settings.groupHelp")}>
            <div className="py-1">
              {registered("help.shortcuts") ? helpEntry("settings.shortcuts", "help.shortcuts", firstKey("help.shortcuts")) : null}
              {registered("file.openWelcome") ? helpEntry("settings.openWelcome", "file.openWelcome") : null}
              {registered("help.sendFeedback") ? helpEntry("settings.sendFeedback", "help.sendFeedback") : null}
            </div>
            <div className="tw-settings-about flex items-center gap-3 pt-3">
              <ProductGlyph size={40} />
              <div>
                <div className="text-sm font-semibold">Tarnwick</div>
                {version !== "" ? (
                  <CommandLink command="app.whatsNew" title={translate("cmd.whatsNew")} className="tw-settings-version text-xs text-neutral-500">
                    {translate("settings.version", { version })}
                  </CommandLink>
                ) : null}
                <div className="text-xs text-neutral-500">Feather-light. Light-speed.</div>
              </div>
            </div>
          </Group>
        </div>
      </div>
      {menu ? <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} /> : null}
    </div>
  );
}

