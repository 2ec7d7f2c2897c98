// What the frame draws above everything else: the settings panel and the cheat sheet, the feedback
// composer, the notices and the dangerous confirmations.

import { ToastList } from "../components/Notices";
import { FeedbackHost } from "../feedback/FeedbackHost";
import { ConfirmDanger } from "../components/ConfirmDanger";
import { SettingsHost } from "../settings/SettingsHost";
import type { Workspace } from "./workspaceStore";

export function Overlays({ ws }: { ws: Workspace }) {
  return (
    <>
      <SettingsHost ws={ws} />
      <FeedbackHost />
      <ToastList />
      <ConfirmDanger />
    </>
  );
}
