// The entry script: marks the start, picks the language, then loads and renders the application.

import "./index.css";
import { StrictMode, createElement } from "react";
import { insideShell, currentIpcBackend, ipcReady } from "./lib/ipc";
import { call } from "./lib/native";
import { chooseLanguage } from "./lib/i18n";
import { perfMark } from "./lib/perf";

perfMark("main-start");
window.addEventListener("unhandledrejection", (e) => {
  console.error("[twick] unhandled rejection:", e.reason);
});

async function boot(): Promise<void> {
  const answer = insideShell ? await call<string | null>("get_language", undefined, { onError: "log" }) : undefined;
  chooseLanguage(answer);
  // Outside the shell the double arrives by its own chunk.
  await ipcReady();

  if ((window as unknown as { __twDouble?: unknown }).__twDouble === currentIpcBackend()) {
    // Only under the test double: the browser tests script the interface through this hook.
    const hook = await import("./testHook");
    hook.installTestHook();
  }

  const [{ createRoot }, { App }] = await Promise.all([import("react-dom/client"), import("./App")]);
  createRoot(document.getElementById("root")!).render(createElement(StrictMode, null, createElement(App)));
  perfMark("react-render-called");
}

void boot();
