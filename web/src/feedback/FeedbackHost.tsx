// Mounts the feedback composer (a lazily loaded chunk) while it is open.

import { Suspense } from "react";
import { lazyChunk } from "../lib/lazy";
import { useStore } from "../lib/store";
import { closeComposer, feedbackOpen } from "./store";

const ComposerChunk = lazyChunk("FeedbackComposer", () => import("./FeedbackComposer"));

export function FeedbackHost() {
  const open = useStore(feedbackOpen);
  if (!open) return null;
  const Composer = ComposerChunk.Component;
  return (
    <Suspense fallback={null}>
      <Composer onClose={closeComposer} />
    </Suspense>
  );
}
