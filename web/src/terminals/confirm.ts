// The one confirmation of the terminal sessions: ending a running session, removing a home whose
// sessions run, quitting with sessions running. One request is shown at a time; a new request
// answers the one before it with no.

import { createStore } from "../lib/store";

export interface DangerRequest {
  message: string;
  detail?: string;
  confirmLabel: string;
}

export interface ShownDanger extends DangerRequest {
  seq: number;
  answer: (yes: boolean) => void;
}

export const dangerRequest = createStore<ShownDanger | null>(null);
let seq = 0;

export function confirmDanger(request: DangerRequest): Promise<boolean> {
  dangerRequest.get()?.answer(false);
  return new Promise<boolean>((resolve) => {
    const mine = ++seq;
    dangerRequest.set({
      ...request,
      seq: mine,
      answer: (yes) => {
        if (dangerRequest.get()?.seq === mine) dangerRequest.set(null);
        resolve(yes);
      },
    });
  });
}
