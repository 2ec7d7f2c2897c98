// The converter itself, in a chunk of its own with its style sheet and font: errors throw, and
// commands that could reach outside (links, HTML classes and ids) are not trusted.

import temml from "temml";
import "temml/dist/Temml-Local.css";
import "./math.css";

export function renderTex(tex: string, display: boolean): string {
  return temml.renderToString(tex, { displayMode: display, throwOnError: true, trust: false });
}
