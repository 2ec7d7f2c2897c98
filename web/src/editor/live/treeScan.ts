// Finding the block nodes of a kind (tables, display math) in a document's syntax tree without
// walking the whole tree after every keystroke. The parser reuses the unchanged parts of the old
// tree in the new one (the same subtree and buffer objects, at shifted positions), so what a scan
// found in a subtree is kept with that subtree, relative to its start, and a later scan walks only
// the subtrees it has not met before: the path from the root to the edit, and what was parsed anew.

import type { Tree, TreeBuffer } from "@lezer/common";

export interface ScannedNode {
  name: string;
  from: number;
  to: number;
}

/** Found nodes as flat triples: the index of the node's name in the targets, from, to. */
type Found = readonly number[];

const NONE: Found = [];

function shifted(into: number[], found: Found, by: number): void {
  for (let i = 0; i < found.length; i += 3) into.push(found[i], found[i + 1] + by, found[i + 2] + by);
}

/**
 * A scan for the nodes named in `targets`, descending only into the nodes named in `containers`
 * (and the parser's anonymous grouping nodes), as a tree iteration that returns false from every
 * other node would. Nodes inside a target are not looked for. The scan keeps what it found per
 * subtree in a weak map, so each scanner should be long-lived (one per kind of block).
 */
export function nodeScanner(targets: readonly string[], containers: ReadonlySet<string>): (tree: Tree) => ScannedNode[] {
  const index = new Map(targets.map((name, i) => [name, i]));
  const seen = new WeakMap<Tree | TreeBuffer, Found>();

  function inBuffer(buf: TreeBuffer): Found {
    const hit = seen.get(buf);
    if (hit) return hit;
    const b = buf.buffer;
    const types = buf.set.types;
    const out: number[] = [];
    const walk = (start: number, end: number): void => {
      for (let i = start; i < end; i = b[i + 3]) {
        const type = types[b[i]];
        const at = index.get(type.name);
        if (at !== undefined) out.push(at, b[i + 1], b[i + 2]);
        else if (type.isAnonymous || containers.has(type.name)) walk(i + 4, b[i + 3]);
      }
    };
    walk(0, b.length);
    const found = out.length > 0 ? out : NONE;
    seen.set(buf, found);
    return found;
  }

  /** The targets among the children of a node the scan enters. */
  function inTree(tree: Tree): Found {
    const hit = seen.get(tree);
    if (hit) return hit;
    const out: number[] = [];
    for (let i = 0; i < tree.children.length; i++) {
      const child = tree.children[i];
      const pos = tree.positions[i];
      if (!("children" in child)) {
        shifted(out, inBuffer(child), pos);
        continue;
      }
      const type = child.type;
      const at = index.get(type.name);
      if (at !== undefined) out.push(at, pos, pos + child.length);
      else if (type.isAnonymous || containers.has(type.name)) shifted(out, inTree(child), pos);
    }
    const found = out.length > 0 ? out : NONE;
    seen.set(tree, found);
    return found;
  }

  return (tree) => {
    const found = inTree(tree);
    const out: ScannedNode[] = [];
    for (let i = 0; i < found.length; i += 3) out.push({ name: targets[found[i]], from: found[i + 1], to: found[i + 2] });
    return out;
  };
}
