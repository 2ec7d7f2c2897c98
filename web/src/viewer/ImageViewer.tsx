// The image viewer panel: a tab per image in the head, the active image below, fitted to the panel
// (never scaled up) or at its actual size, with a click switching between the two where it matters.

import { useLayoutEffect, useRef, useState } from "react";
import { runCommand } from "../lib/commands";
import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { useStore } from "../lib/store";
import { TabStrip } from "../components/TabStrip";
import { baseName } from "../homes/paths";
import { useWorkspace, type Workspace } from "../workspace/workspaceStore";
import { imageUrl, zoomOf, zoomStore } from "./viewer";

function Shown({ path }: { path: string }) {
  useStore(zoomStore);
  const zoom = zoomOf(path);
  const box = useRef<HTMLDivElement>(null);
  const img = useRef<HTMLImageElement>(null);
  const [failed, setFailed] = useState(false);
  const [shrunk, setShrunk] = useState(false);

  useLayoutEffect(() => {
    setFailed(false);
  }, [path]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const i = img.current;
      if (!i || !i.naturalWidth) return;
      setShrunk(i.naturalWidth > el.clientWidth || i.naturalHeight > el.clientHeight);
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [path]);

  if (failed) {
    return <div className="tw-viewer-failed p-3 text-sm text-red-600">{translate("viewer.loadFailed", { name: baseName(path) })}</div>;
  }
  const actual = zoom === "actual";
  const clickable = actual || shrunk;
  return (
    <div ref={box} className={`tw-viewer-image absolute inset-3 ${actual ? "overflow-auto" : "flex items-center justify-center overflow-hidden"}`}>
      <img
        ref={img}
        src={imageUrl(path)}
        alt={baseName(path)}
        draggable={false}
        data-zoom={zoom}
        className={actual ? "max-w-none" : "max-h-full max-w-full object-contain"}
        style={{ cursor: actual ? "zoom-out" : shrunk ? "zoom-in" : "default" }}
        {...(clickable ? tipAttributes(translate(actual ? "viewer.toFit" : "viewer.toActual")) : {})}
        onLoad={(e) => {
          const i = e.currentTarget;
          const el = box.current;
          if (el) setShrunk(i.naturalWidth > el.clientWidth || i.naturalHeight > el.clientHeight);
        }}
        onError={() => setFailed(true)}
        onClick={() => {
          if (clickable) runCommand("viewer.toggleActualSize");
        }}
      />
    </div>
  );
}

export default function ImageViewer({ ws, part = "body" }: { ws: Workspace; part?: "head" | "body" }) {
  const viewer = useWorkspace(ws, (s) => s.viewer);
  if (part === "head") {
    return (
      <TabStrip
        items={viewer.images.map((p) => ({ id: p, label: baseName(p), title: p }))}
        active={viewer.active}
        closeLabel={translate("viewer.close")}
        onSelect={(p) => runCommand("viewer.select", { path: p })}
        onClose={(p) => runCommand("viewer.close", { path: p })}
      />
    );
  }
  if (viewer.active === null) {
    return (
      <div className="tw-viewer-empty flex flex-1 flex-col items-center justify-center gap-1 p-4 text-center text-sm text-neutral-500">
        <div>{translate("viewer.none")}</div>
        <div className="text-xs">{translate("viewer.hint")}</div>
      </div>
    );
  }
  return (
    <div className="relative min-h-0 flex-1">
      <Shown key={viewer.active} path={viewer.active} />
    </div>
  );
}
