// What the frame draws above everything else: the settings panel and the cheat sheet, the
// announcement cards, the feedback composer, the notices and the dangerous confirmations.

import { ToastList } from "../components/Notices";
import { FeedbackHost } from "../feedback/FeedbackHost";
import { ConfirmDanger } from "../components/ConfirmDanger";
import { SettingsHost } from "../settings/SettingsHost";
import { CardHost } from "../cards/CardHost";
import type { Workspace } from "./workspaceStore";

export function Overlays({ ws, routed }: { ws: Workspace; routed: boolean }) {
  return (
    <>
      <SettingsHost ws={ws} />
      <CardHost routed={routed} />
      <FeedbackHost />
      <ToastList />
      <ConfirmDanger />
    </>
  );
}
