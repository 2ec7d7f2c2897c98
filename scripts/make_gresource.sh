#!/usr/bin/env bash
# Compiles every file of a built web folder into one GResource C source, compressed, under the
# resource prefix /app/. Usage: make_gresource.sh DIST_DIR OUT_C
set -euo pipefail
dist=$(cd "$1" && pwd)
out=$2
xml=$(mktemp --suffix=.gresource.xml)
trap 'rm -f "$xml"' EXIT
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/app">'
  (cd "$dist" && find . -type f ! -name '.*' | LC_ALL=C sort | sed 's|^\./||') | while IFS= read -r f; do
    printf '  <file compressed="true">%s</file>\n' "$(printf '%s' "$f" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g')"
  done
  echo '</gresource></gresources>'
} > "$xml"
glib-compile-resources --sourcedir="$dist" --generate-source --c-name tw_web --target="$out.tmp" "$xml"
mv -f "$out.tmp" "$out"
