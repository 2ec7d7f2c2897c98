// Under the IPC test double only: lets the browser tests reach the workspace, the document store,
// the editor and an in-memory disk behind the double.

import { currentIpcBackend } from "../lib/ipc";
import type { IpcDouble } from "../lib/ipcDouble";
import { runCommand } from "../lib/commands";
import { installFakeDisk, type FakeDisk } from "../documents/fakeDisk";
import { activeEditor } from "../editor/handle";
import type { Workspace } from "./workspaceStore";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { markdown } from "@codemirror/lang-markdown";
import { editorExtensions } from "../editor/extensions";
import { outlineItems } from "../editor/outlineFeed";
import { sectionIndex } from "../lib/sections";
import { fuzzyRank } from "../lib/fuzzy";

export function installWorkspaceTestHook(ws: Workspace): void {
  let disk: FakeDisk | null = null;
  (window as unknown as { __twWorkspace: unknown }).__twWorkspace = {
    ws,
    docs: ws.docs,
    runCommand,
    editor: () => activeEditor(),
    editorText: () => activeEditor()?.getDoc() ?? null,
    /** Puts an in-memory disk with these files behind the double. */
    disk(files: Record<string, string>, gitRoots: string[] = []) {
      disk = installFakeDisk(currentIpcBackend() as IpcDouble, files);
      for (const g of gitRoots) disk.gitRoots.add(g);
      return true;
    },
    file: (path: string) => disk?.files.get(path) ?? null,
    /** The published outline (its publish step can be wrapped to time what follows it). */
    outline: outlineItems,
    /** The heading index of a text, built afresh: the outline's baseline in the benchmarks. */
    headingIndex: (text: string) => sectionIndex(text),
    setFile: (path: string, content: string) => disk?.files.set(path, content),
    /** The palette's ranking on its own: the palette benchmark's baseline. */
    fuzzyRank: (items: readonly string[], query: string) => fuzzyRank(items, query, (s) => s),
    /** A bare editor with only the Markdown language, the baseline of the benchmarks. */
    bareEditor(text: string, parent: HTMLElement): EditorView {
      return new EditorView({ state: EditorState.create({ doc: text, extensions: [markdown()] }), parent });
    },
    /**
     * The document editor's own extension stack (live mode unless told, no host callbacks) on its
     * own, for the benchmarks to tell the stack's cost from the rest of the application's.
     */
    stackEditor(text: string, parent: HTMLElement, mode: "live" | "source" | "reading" = "live"): EditorView {
      const extensions = editorExtensions({ config: { docPath: null, mode, host: {} }, dark: false });
      return new EditorView({ state: EditorState.create({ doc: text, extensions }), parent });
    },
  };
}
