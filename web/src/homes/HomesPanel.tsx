// The Homes panel: one row per shown home, in the order homes first appeared.

import { AttentionDot } from "../sidebar/AttentionDot";
import { sidebarFor } from "../sidebar/install";
import { useMemo, useState } from "react";
import { getCommand, menuItemsFor, runCommand, type MenuRow } from "../lib/commands";
import { homeRowMenu } from "../commands/catalogue";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { ContextMenu } from "../components/ContextMenu";
import { useWorkspace, workspace as defaultWorkspace, type Workspace } from "../workspace/workspaceStore";
import { parentTail } from "./paths";
import type { HomeEntry } from "./homes";

/** The panel's order: by when each home was first remembered, ties by path. */
export function panelOrder(list: HomeEntry[]): HomeEntry[] {
  return [...list].sort((a, b) => a.addedAt - b.addedAt || a.path.localeCompare(b.path));
}

export default function HomesPanel({ ws = defaultWorkspace }: { ws?: Workspace }) {
  const root = useWorkspace(ws, (s) => s.home.root);
  const listVersion = useWorkspace(ws, (s) => s.workspaceListVersion);
  const homes = useMemo(
    () => panelOrder(ws.listHomes()),
    // Recomputed when the current root or the list version changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [root, listVersion, ws],
  );
  const [menu, setMenu] = useState<{ x: number; y: number; rows: MenuRow[] } | null>(null);

  const openMenu = (e: React.MouseEvent, path: string) => {
    e.preventDefault();
    const rows = menuItemsFor(homeRowMenu(path));
    if (rows.length > 0) setMenu({ x: e.clientX, y: e.clientY, rows });
  };

  return (
    <div className="tw-homes-panel tw-content-zoom flex flex-col py-1 text-sm">
      <ul role="list">
        {homes.map((h) => (
          <li key={h.path} className="group relative" data-home={h.path} onContextMenu={(e) => openMenu(e, h.path)}>
            <button
              type="button"
              disabled={h.current}
              aria-current={h.current ? "true" : undefined}
              className="tw-home-row flex w-full flex-col items-start px-3 py-1 text-left hover:bg-neutral-100 disabled:bg-neutral-100 dark:hover:bg-neutral-800 dark:disabled:bg-neutral-800"
              {...tipAttributes(`${h.name}\n${h.path}`)}
              onClick={() => runCommand("workspace.enter", { path: h.path })}
            >
              <span className="flex w-full min-w-0 items-center gap-1.5">
                <span className={`truncate ${h.current ? "font-semibold" : ""}`}>{h.name}</span>
                <AttentionDot attention={sidebarFor(ws).attention} home={h.path} />
              </span>
              <span className="truncate font-mono text-xs text-neutral-500">{parentTail(h.path)}</span>
            </button>
            <button
              type="button"
              className="tw-home-remove absolute right-2 top-1.5 hidden rounded px-1 text-neutral-500 hover:bg-neutral-200 group-hover:block dark:hover:bg-neutral-700"
              aria-label={translate("workspace.remove")}
              onClick={() => runCommand("workspace.remove", { path: h.path })}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      {getCommand("workspace.openFolderPicker") && (
        <button
          type="button"
          className="mx-3 mt-1 self-start text-xs text-neutral-500 hover:underline"
          onClick={() => runCommand("workspace.openFolderPicker")}
        >
          {translate("workspace.openOther")}
        </button>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} rows={menu.rows} onClose={() => setMenu(null)} />}
    </div>
  );
}
