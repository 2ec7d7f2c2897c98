#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on a Debian 12 machine.
# Idempotent: safe to run again; apt and npm skip what is already in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential pkg-config cmake ninja-build git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libenchant-2-dev hunspell-en-us hunspell-ko fonts-noto-cjk fonts-wqy-microhei fonts-dejavu-extra
  nlohmann-json3-dev libspdlog-dev libsodium-dev libcurl4-openssl-dev libgit2-dev libicu-dev libarchive-dev minisign openssl
  libgtest-dev libgmock-dev libbenchmark-dev libmd4c-dev
  xvfb xauth dbus-x11 webkit2gtk-driver chromium xdotool xclip x11-utils imagemagick
  fd-find socat procps python3 python3-gi dbus-daemon
  clang
  nodejs npm
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from elsewhere on a developer machine; only ask apt for them when absent
if command -v node >/dev/null 2>&1; then
  filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# web packages, exactly as locked
cd "$root/web"
stamp=node_modules/.tw-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
fi

# the coding agents' own programs for the agent setup tests (run offline with a throw-away HOME),
# exactly as locked; of their install scripts only Claude Code's runs, which puts the native program
# from its locked platform package in place (it downloads nothing)
cd "$root/e2e/agent-clis"
stamp=node_modules/.tw-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  npm ci --no-audit --no-fund --ignore-scripts
  (cd node_modules/@anthropic-ai/claude-code && node install.cjs)
  echo "$want" > "$stamp"
fi
