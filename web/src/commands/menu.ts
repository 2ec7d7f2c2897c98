// The native menu: each item the shell forwards as "tw:menu-command" {id} names a command of the
// registry, run with the empty context. The shell also sends "window.close" this way when the
// window is about to close or the application to quit.

import { listen } from "../lib/ipc";
import { handle } from "../lib/native";
import { runCommand } from "../lib/commands";

/** Listens to the native menu; returns the clean-up. */
export function listenMenuCommands(): () => void {
  let stop: (() => void) | undefined;
  let done = false;
  void handle(
    () => listen<{ id?: unknown }>("tw:menu-command", (p) => {
      if (p && typeof p.id === "string") runCommand(p.id, {}, { source: "native-menu" });
    }),
    { onError: "log" },
    "listen menu commands",
  ).then((u) => {
    if (done) u?.();
    else stop = u;
  });
  return () => {
    done = true;
    stop?.();
  };
}
