// The top bar (40 px, the window's drag area): the left-region toggle in a part as wide as the
// docked left side, the tab bar, and an end part with the mode switch and the panel switches.

import { Suspense, useState } from "react";
import { Ellipsis, Image as ImageIcon, MessageSquare, PanelLeftClose, PanelLeftOpen, Settings as SettingsIcon, SquareTerminal } from "lucide-react";
import { firstKey, keyLabel, menuItemsFor, runCommand, withShortcut, type MenuRow } from "../lib/commands";
import { translate, type TranslationKey } from "../lib/i18n";
import { lazyChunk } from "../lib/lazy";
import { tipAttributes } from "../lib/tooltips";
import { useStoreSelector } from "../lib/store";
import { useDocumentFields } from "../documents/documentStore";
import { ContextMenu } from "../components/ContextMenu";
import { baseName } from "../homes/paths";
import { PANELS, type PanelInfo } from "./layout";
import { useRegionPlan } from "./regionPlan";
import { panelAvailable, useWorkspace, type Workspace } from "./workspaceStore";

const TabBarChunk = lazyChunk("TabBar", () => import("../tabs/TabBar"));

/** Room for the window's own buttons at the top bar's start. */
const TOP_BAR_RESERVE_PX = 12;
const SWITCH_PX = 32;
const NARROW_WINDOW_PX = 800;

const PANEL_ICONS: Record<string, typeof ImageIcon> = {
  intercom: MessageSquare,
  viewer: ImageIcon,
  terminal: SquareTerminal,
};

/** How many panel switches show in the bar; the rest go to the "more" menu. */
export function visibleSwitches(count: number, windowWidth: number, leftDocked: number): number {
  const budget = Math.max(0, windowWidth - leftDocked - 360);
  if (Math.floor(budget / SWITCH_PX) >= count) return count;
  return Math.max(0, Math.floor(budget / SWITCH_PX) - 1);
}

function PanelSwitch({ info, open }: { info: PanelInfo; open: boolean }) {
  const Icon = PANEL_ICONS[info.id] ?? ImageIcon;
  const name = translate(info.titleKey as TranslationKey);
  const key = firstKey(`panel.toggle.${info.id}`);
  const tip = translate(open ? "panel.hide" : "panel.show", { name }) + (key ? ` ${keyLabel(key)}` : "");
  return (
    <button
      type="button"
      className="tw-panel-switch flex h-8 w-8 items-center justify-center rounded text-neutral-500 hover:bg-neutral-100 aria-pressed:bg-neutral-200 dark:hover:bg-neutral-800 dark:aria-pressed:bg-neutral-700"
      data-panel={info.id}
      aria-pressed={open}
      aria-label={name}
      {...tipAttributes(tip)}
      onClick={() => runCommand(`panel.toggle.${info.id}`)}
    >
      <Icon size={16} />
    </button>
  );
}

export function TopBar({ ws }: { ws: Workspace }) {
  const plan = useRegionPlan(ws);
  const widths = useWorkspace(ws, (s) => s.widths);
  const hasTabs = useWorkspace(ws, (s) => s.tabs.length > 0);
  const entered = useWorkspace(ws, (s) => s.entered);
  const root = useWorkspace(ws, (s) => s.home.root);
  const rightOpen = useWorkspace(ws, (s) => s.regions.right.open);
  const mode = useWorkspace(ws, () => ws.activeMode());
  const pinned = useStoreSelector(ws.peek.store, (p) => p.pinned);
  const doc = useDocumentFields(["path"], ws.docs);
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);

  const shownDocked = plan.left.mode === "docked";
  const leftDocked = shownDocked ? widths.left : 0;
  const title = doc.path !== null ? baseName(doc.path) : entered ? baseName(root) || root : "Tarnwick";
  const switches = PANELS.filter((p) => p.side === "right" && panelAvailable(p.id));
  const narrow = plan.windowWidth < NARROW_WINDOW_PX;
  const shown = narrow ? 0 : visibleSwitches(switches.length, plan.windowWidth, leftDocked);
  const overflow = switches.slice(shown);

  const openMore = (e: React.MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const rows = menuItemsFor([
      narrow ? ["palette.openCommands", "mode.cycle", "app.openSettings", "window.toggleMini"] : [],
      (narrow ? switches : overflow).map((p) => ({
        id: `panel.toggle.${p.id}`,
        label: translate(p.titleKey as TranslationKey),
        active: rightOpen.includes(p.id),
      })),
    ]);
    setMenu({ x: r.left, y: r.bottom, rows });
  };

  return (
    <header className="tw-topbar flex h-10 shrink-0 items-stretch border-b border-neutral-200 dark:border-neutral-700">
      <div className="flex shrink-0 items-center" style={{ width: shownDocked ? widths.left : undefined, paddingLeft: TOP_BAR_RESERVE_PX, paddingRight: 8 }}>
        <button
          type="button"
          className="tw-left-toggle rounded px-1.5 py-0.5 text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
          aria-pressed={shownDocked}
          data-pinned={pinned ? "true" : "false"}
          {...tipAttributes(withShortcut(translate(shownDocked ? "app.collapseSidebar" : "app.expandSidebar"), "view.toggleLeftRegion"))}
          onPointerEnter={() => ws.peek.enter(shownDocked)}
          onPointerLeave={() => ws.peek.leave()}
          onClick={() => runCommand("view.toggleLeftRegion")}
        >
          {shownDocked ? <PanelLeftClose size={16} /> : <PanelLeftOpen size={16} />}
        </button>
      </div>
      {hasTabs ? (
        <Suspense fallback={<div className="flex-1" />}>
          <TabBarChunk.Component ws={ws} />
        </Suspense>
      ) : (
        <div className="tw-title flex min-w-0 flex-1 items-center truncate px-2 text-sm text-neutral-500">{title}</div>
      )}
      <div
        className="flex shrink-0 items-center justify-end gap-1 px-2"
        style={{ minWidth: plan.right.mode === "docked" ? widths.right : undefined }}
      >
        {!narrow && (
          <button
            type="button"
            className="tw-mode-button rounded px-2 py-0.5 text-xs text-neutral-600 hover:bg-neutral-100 dark:text-neutral-300 dark:hover:bg-neutral-800"
            data-mode={mode}
            disabled={doc.path === null}
            {...tipAttributes(
              translate("app.switchMode", {
                mode: translate(mode === "live" ? "mode.source" : mode === "source" ? "mode.reading" : "mode.live"),
              }),
            )}
            onClick={() => runCommand("mode.cycle")}
          >
            {translate(mode === "live" ? "mode.live" : mode === "source" ? "mode.source" : "mode.reading")}
          </button>
        )}
        {switches.slice(0, shown).map((p) => (
          <PanelSwitch key={p.id} info={p} open={rightOpen.includes(p.id)} />
        ))}
        {(overflow.length > 0 || narrow) && (
          <button
            type="button"
            className="tw-more-switches flex h-8 w-8 items-center justify-center rounded text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
            aria-label={translate(narrow ? "app.moreTools" : "panel.moreSwitches")}
            {...tipAttributes(translate(narrow ? "app.moreTools" : "panel.moreSwitches"))}
            onClick={openMore}
          >
            <Ellipsis size={16} />
          </button>
        )}
        {!narrow && (
          <button
            type="button"
            className="tw-settings-gear flex h-8 w-8 items-center justify-center rounded text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-800"
            aria-label={translate("app.settings")}
            {...tipAttributes(translate("app.settings"))}
            onClick={() => runCommand("app.toggleSettings")}
          >
            <SettingsIcon size={16} />
          </button>
        )}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </header>
  );
}
