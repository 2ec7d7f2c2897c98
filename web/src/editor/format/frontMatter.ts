// Front matter as plain text: the YAML block at the top of a document read as a list of properties
// (by the property editor's own reader, values decoded) and written as one line
// ("title: Notes · tags: [a, b]"), for copying as plain text.

import { frontMatterOf } from "../../lib/sections";
import { propertiesOf } from "../frontmatter/model";

const MAX_VALUE = 40;

/** A value cut to 39 code points and "…" when it is longer than 40 code points. */
export function cutValue(value: string): string {
  const points = Array.from(value);
  return points.length > MAX_VALUE ? points.slice(0, MAX_VALUE - 1).join("") + "…" : value;
}

/**
 * The one-line form of front matter given as its whole text (fences included): "key: value" for
 * each property joined with " · " (a key alone when its value is empty), "frontmatter" with no
 * properties; null when its lines do not read as properties.
 */
export function frontMatterLine(source: string): string | null {
  const parsed = propertiesOf(source, frontMatterOf(source));
  if (parsed === null) return null;
  if (parsed.props.length === 0) return "frontmatter";
  return parsed.props
    .map((p) => {
      // A value that spans lines (a block scalar, say) shows its first line as written.
      const value = p.editable ? p.value : p.value.split("\n")[0].trimEnd();
      return value === "" ? p.key : `${p.key}: ${cutValue(value)}`;
    })
    .join(" · ");
}
