// What the frame draws above everything else: the notices.

import { ToastList } from "../components/Notices";
import type { Workspace } from "./workspaceStore";

export function Overlays({ ws }: { ws: Workspace }) {
  void ws;
  return <ToastList />;
}
