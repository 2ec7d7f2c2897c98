// Whether the feedback composer is open. Each opening starts afresh: closing drops what was written.

import { createStore } from "../lib/store";

export const feedbackOpen = createStore(false);

export function openComposer(): void {
  feedbackOpen.set(true);
}

export function closeComposer(): void {
  feedbackOpen.set(false);
}
