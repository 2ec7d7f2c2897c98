#!/usr/bin/env bash
# Installs the built programs as a self-updating installation under PREFIX (default ~/.local):
#   PREFIX/lib/tarnwick/versions/<version>/{bin/tarnwick,bin/twick,share/}
#   PREFIX/lib/tarnwick/current -> versions/<version>   (a relative link)
#   PREFIX/bin/tarnwick, PREFIX/bin/twick               (through current)
# The build folder is TW_BUILD_DIR (default build/). Only such an installation updates itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$HOME/.local}
build=${TW_BUILD_DIR:-$root/build}

for p in tarnwick twick; do
  [[ -x "$build/bin/$p" ]] || { echo "install.sh: $build/bin/$p is missing; build first" >&2; exit 1; }
done
version=$("$build/bin/twick" --version | awk '{print $NF}')
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.-]+)?$ ]] || { echo "install.sh: odd version '$version'" >&2; exit 1; }

lib="$prefix/lib/tarnwick"
mkdir -p "$lib/versions" "$prefix/bin"
stage=$(mktemp -d "$lib/versions/.stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/share/applications"
install -m 0755 "$build/bin/tarnwick" "$build/bin/twick" "$stage/bin/"
cat > "$stage/share/applications/com.fenwold.tarnwick.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tarnwick
Exec=$prefix/bin/tarnwick %F
MimeType=text/markdown;
Categories=Office;TextEditor;
DESKTOP
chmod 0755 "$stage"
rm -rf "$lib/versions/$version.old"
if [[ -e "$lib/versions/$version" ]]; then
  mv "$lib/versions/$version" "$lib/versions/$version.old"
fi
mv "$stage" "$lib/versions/$version"
trap - EXIT
ln -sfn "versions/$version" "$lib/.current-new"
mv -T "$lib/.current-new" "$lib/current"
rm -rf "$lib/versions/$version.old"
for p in tarnwick twick; do
  ln -sfn "../lib/tarnwick/current/bin/$p" "$prefix/bin/$p"
done
echo "Installed Tarnwick $version in $prefix (self-updating); run $prefix/bin/tarnwick"
