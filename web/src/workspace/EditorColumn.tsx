// The editor column: the save-error strip, the empty state and the editor.

import { useMemo } from "react";
import { translate } from "../lib/i18n";
import { Banner } from "../components/Notices";
import { useDocumentFields } from "../documents/documentStore";
import { EditorHost, type HostWorkspace, type ParkedEditor } from "../editor/EditorHost";
import { pasteDropExtension } from "../editor/pasteDrop";
import { signpostExtension } from "../bridge/signposts";
import { useWorkspace, type Workspace } from "./workspaceStore";
import { untitledFlow } from "../files/ops";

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

  return (
    <section className="tw-editor-column relative flex min-w-0 flex-1 flex-col">
      {doc.saveError !== null && (
        <Banner kind="error" msg={translate("app.saveFailed", { detail: doc.saveError })} onClose={() => ws.docs.dismissSaveError()} />
      )}
      {routed && (
        <div className="min-h-0 flex-1">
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
