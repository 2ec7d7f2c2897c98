// What the frame draws above everything else: the feedback composer, the notices and the dangerous
// confirmations.

import { ToastList } from "../components/Notices";
import { FeedbackHost } from "../feedback/FeedbackHost";
import { ConfirmDanger } from "../components/ConfirmDanger";
import type { Workspace } from "./workspaceStore";

export function Overlays({ ws }: { ws: Workspace }) {
  void ws;
  return (
    <>
      <FeedbackHost />
      <ToastList />
      <ConfirmDanger />
    </>
  );
}
