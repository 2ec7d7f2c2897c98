#!/usr/bin/env bash
# Compiles every file of a folder (the built web interface, the welcome note) into one GResource C
# source, compressed, under a resource prefix (default /app) with a C name (default tw_web).
# Usage: make_gresource.sh DIR OUT_C [PREFIX] [C_NAME]
set -euo pipefail
dist=$(cd "$1" && pwd)
out=$2
prefix=${3:-/app}
cname=${4:-tw_web}
xml=$(mktemp --suffix=.gresource.xml)
trap 'rm -f "$xml"' EXIT
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<gresources><gresource prefix=\"$prefix\">"
  (cd "$dist" && find . -type f ! -name '.*' | LC_ALL=C sort | sed 's|^\./||') | while IFS= read -r f; do
    printf '  <file compressed="true">%s</file>\n' "$(printf '%s' "$f" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g')"
  done
  echo '</gresource></gresources>'
} > "$xml"
glib-compile-resources --sourcedir="$dist" --generate-source --c-name "$cname" --target="$out.tmp" "$xml"
mv -f "$out.tmp" "$out"
