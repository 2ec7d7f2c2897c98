// The window's frame around the editor: the top bar, the two side regions, the editor column and
// the overlays. Each part reads only its own slice of the workspace.

import { useEffect, useState } from "react";
import { workspace, type Workspace as WorkspaceModel } from "./workspaceStore";
import { installWorkspace } from "./install";
import { TopBar } from "./TopBar";
import { RegionHost } from "./RegionHost";
import { EditorColumn } from "./EditorColumn";
import { Overlays } from "./Overlays";
import { PaletteHost } from "../palette/PaletteHost";

export { MIN_EDITOR_PX } from "./layout";
export { PEEK_HIDE_MS, PEEK_SHOW_MS } from "./peek";

export function Workspace({ ws = workspace }: { ws?: WorkspaceModel }) {
  const [routed, setRouted] = useState(false);
  useEffect(() => installWorkspace(ws, () => setRouted(true)), [ws]);
  return (
    <div className="tw-workspace relative flex h-full min-h-0 flex-col">
      <TopBar ws={ws} />
      <div className="relative flex min-h-0 flex-1">
        <RegionHost ws={ws} side="left" />
        <EditorColumn ws={ws} routed={routed} />
        <RegionHost ws={ws} side="right" />
      </div>
      <PaletteHost ws={ws} />
      <Overlays ws={ws} routed={routed} />
    </div>
  );
}
