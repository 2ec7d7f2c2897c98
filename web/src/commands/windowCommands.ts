// The window's own commands: keeping it above other windows and the mini window. Both exist only
// inside the shell (the catalogue hides them elsewhere) and work through the shell's window
// operations; sizes and positions are in logical pixels.

import { call } from "../lib/native";
import { createStore } from "../lib/store";
import type { FeatureCommand } from "./catalogue";

/** The size of the mini window, which is also the smallest the window can be made. */
export const MINI_SIZE = { width: 600, height: 480 } as const;

export interface WindowFrame {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Whether the window is kept above others, as last set through `window.toggleAlwaysOnTop`. */
export const alwaysOnTop = createStore(false);

// The frame the window had before it became the mini window; forgotten when restored.
let rememberedFrame: WindowFrame | null = null;

/** The frame `window.toggleMini` will restore, if any. */
export function rememberedMiniFrame(): WindowFrame | null {
  return rememberedFrame;
}

/** Forgets the remembered state (for tests). */
export function resetWindowCommandsForTests(): void {
  rememberedFrame = null;
  alwaysOnTop.set(false);
}

const throwing = { onError: "throw" } as const;

export async function toggleAlwaysOnTop(): Promise<void> {
  const next = !alwaysOnTop.get();
  await call("window_set_always_on_top", { value: next }, throwing);
  alwaysOnTop.set(next);
}

function isMiniSize(size: { width: number; height: number }): boolean {
  return Math.abs(size.width - MINI_SIZE.width) <= 1 && Math.abs(size.height - MINI_SIZE.height) <= 1;
}

export async function toggleMini(): Promise<void> {
  if (await call<boolean>("window_is_fullscreen", undefined, throwing)) return;
  if (await call<boolean>("window_is_maximized", undefined, throwing)) await call("window_unmaximize", undefined, throwing);
  const [position, size] = await Promise.all([
    call<{ x: number; y: number }>("window_position", undefined, throwing),
    call<{ width: number; height: number }>("window_inner_size", undefined, throwing),
  ]);
  const restore = rememberedFrame;
  if (isMiniSize(size) && restore) {
    await call("window_set_size", { width: restore.width, height: restore.height }, throwing);
    await call("window_set_position", { x: restore.x, y: restore.y }, throwing);
    rememberedFrame = null;
    return;
  }
  rememberedFrame = { x: position.x, y: position.y, width: size.width, height: size.height };
  await call("window_set_size", { ...MINI_SIZE }, throwing);
  await call("window_set_position", { x: position.x, y: position.y }, throwing);
}

export function windowCommands(): FeatureCommand[] {
  return [
    { id: "window.toggleAlwaysOnTop", run: toggleAlwaysOnTop },
    { id: "window.toggleMini", run: toggleMini },
  ];
}
