// The editor column: the save-error strip, the empty state and the editor.

import { useMemo, useRef } from "react";
import { firstKey, keyLabel, runCommand, withShortcut } from "../lib/commands";
import { EMPTY_EDITOR_BUTTONS } from "../commands/catalogue";
import { useStoreSelector } from "../lib/store";
import { MarginOutline } from "../outline/MarginOutline";
import { translate } from "../lib/i18n";
import { Banner } from "../components/Notices";
import { useDocumentFields } from "../documents/documentStore";
import { EditorHost, type HostWorkspace, type ParkedEditor } from "../editor/EditorHost";
import { pasteDropExtension } from "../editor/pasteDrop";
import { signpostExtension } from "../bridge/signposts";
import { useWorkspace, type Workspace } from "./workspaceStore";
import { untitledFlow } from "../files/ops";
import { activeSession, sessionBannerText } from "./sessions";

function hostWorkspace(ws: Workspace): HostWorkspace {
  return {
    currentRoot: () => ws.state.home.root,
    positionFor: (root, path) => ws.positionFor(root, path),
    recordPosition: (root, path, pos) => ws.recordPosition(root, path, pos),
    park: (path, parked) => ws.parked.park(path, parked),
    takeParked: (path) => ws.parked.take(path) as ParkedEditor | undefined,
    takeLeaveMark: (path) => ws.parked.takeMark(path),
    takeKeepMark: (path) => {
      if (ws.keepEditorFor !== path) return false;
      ws.keepEditorFor = null;
      return true;
    },
  };
}

export function EditorColumn({ ws, routed }: { ws: Workspace; routed: boolean }) {
  const doc = useDocumentFields(["path", "docVersion", "openCursor", "saveError"], ws.docs);
  const mode = useWorkspace(ws, () => ws.activeMode());
  const host = useMemo(() => hostWorkspace(ws), [ws]);
  const readDoc = useMemo(() => () => ws.docs.state.currentContent, [ws]);
  const pasteDrop = useMemo(() => () => [pasteDropExtension(ws.docs), signpostExtension()], [ws]);
  const area = useRef<HTMLDivElement>(null);
  const entered = useWorkspace(ws, (s) => s.entered);
  const noTabs = useWorkspace(ws, (s) => s.tabs.length === 0);
  const emptyBuffer = useStoreSelector(ws.docs.store, (s) => s.path === null && s.currentContent === "");
  const showEmpty = routed && entered && noTabs && emptyBuffer;
  // Re-read on every change of the tabs and of the active document (its path is read above).
  const session = useWorkspace(ws, () => activeSession(ws)?.session ?? null);

  return (
    <section className="tw-editor-column relative flex min-w-0 flex-1 flex-col">
      {doc.saveError !== null && (
        <Banner kind="error" msg={translate("app.saveFailed", { detail: doc.saveError })} onClose={() => ws.docs.dismissSaveError()} />
      )}
      {session && (
        <div className="tw-session-banner" data-wait-id={session.waitId}>
          <Banner
            msg={sessionBannerText(session)}
            actions={[
              { label: translate("session.discard"), command: "session.discard" },
              { label: withShortcut(translate("session.done"), "session.complete"), command: "session.complete", main: true },
            ]}
          />
        </div>
      )}
      {routed && (
        <div ref={area} className="relative min-h-0 flex-1">
          <MarginOutline ws={ws} area={area} />
          {showEmpty && <EmptyEditor />}
          <EditorHost
            initialDoc=""
            readDoc={readDoc}
            docVersion={doc.docVersion}
            docPath={doc.path}
            mode={mode}
            initialCursor={doc.openCursor}
            workspace={host}
            hostExtension={pasteDrop}
            onChange={(text, byUser) => {
              ws.docs.onEdit(text);
              const path = ws.docs.state.path;
              if (byUser && path !== null) ws.pinTab(path);
              // The user's own text in the empty editor becomes a note.
              if (byUser && path === null && ws.docs.hasUntitledText()) void untitledFlow(ws);
            }}
          />
        </div>
      )}
    </section>
  );
}

/** The empty editor's buttons; the editor beneath stays usable (typing there makes a note). */
function EmptyEditor() {
  return (
    <div className="tw-empty-editor pointer-events-none absolute inset-0 z-10 flex items-center justify-center">
      <div className="pointer-events-auto flex flex-col gap-1 text-sm">
        {EMPTY_EDITOR_BUTTONS.map((b) => {
          const key = firstKey(b.id);
          return (
            <button
              key={b.id}
              type="button"
              data-command={b.id}
              className="flex min-w-[14rem] items-center justify-between gap-6 rounded px-3 py-1.5 text-neutral-600 hover:bg-neutral-100 dark:text-neutral-300 dark:hover:bg-neutral-800"
              onClick={() => runCommand(b.id)}
            >
              <span>{translate(b.label)}</span>
              {key && <span className="text-xs text-neutral-400">{keyLabel(key)}</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}
