#!/usr/bin/env bash
# Sets up, builds and starts the editor. Without a display it starts a virtual one (Xvfb) and
# says so; pass arguments on to tarnwick (files to open).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found; starting the editor under Xvfb (a virtual display, nothing is shown)"
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- build/bin/tarnwick "$@"
fi
exec build/bin/tarnwick "$@"
