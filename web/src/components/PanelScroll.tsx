// The scrolling body of a panel; reports the panel's natural height to its host.

import { useContext, useLayoutEffect, useRef, type ReactNode } from "react";
import { PanelHostContext } from "./panelHost";

export default function PanelScroll({ children }: { children: ReactNode }) {
  const host = useContext(PanelHostContext);
  const outer = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const report = host?.reportHeight;

  useLayoutEffect(() => {
    if (!report) return;
    const measure = () => {
      const o = outer.current;
      const i = inner.current;
      if (!o || !i) return;
      const panel = o.closest("[data-tw-panel]") as HTMLElement | null;
      const panelHeight = panel ? panel.clientHeight : o.clientHeight;
      report(panelHeight - o.clientHeight + i.scrollHeight);
    };
    measure();
    let ro: ResizeObserver | null = null;
    if (typeof ResizeObserver !== "undefined" && inner.current) {
      ro = new ResizeObserver(measure);
      ro.observe(inner.current);
    }
    return () => ro?.disconnect();
  });

  useLayoutEffect(() => () => report?.(null), [report]);

  return (
    <div ref={outer} className="tw-panel-scroll min-h-0 flex-1 overflow-y-auto">
      <div ref={inner}>{children}</div>
    </div>
  );
}
