#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again.
# Qt 6 Widgets builds the configuration-file chooser; its tests run on Qt's offscreen platform,
# which draws text with the fonts that fontconfig finds, so one font family comes along.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev python3
          qt6-base-dev fonts-dejavu-core)
# The Debian package (scripts/make-deb.sh) and its checks and test (scripts/test-package.sh).
packages+=(debhelper txt2man lintian debootstrap)
# The OPC UA endpoint runs on Node.js (20 or later). A machine that has node from elsewhere keeps
# it; one without gets Debian's.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# The endpoint's JavaScript packages, exactly as ua/package-lock.json pins them. npm ci starts
# from an empty node_modules, so it runs only when the lock file changed since the last install.
ua_dir="$(cd "$(dirname "$0")/../ua" && pwd)"
if ! cmp -s "$ua_dir/package-lock.json" "$ua_dir/node_modules/.installed-lock.json"; then
  (cd "$ua_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ua_dir/package-lock.json" "$ua_dir/node_modules/.installed-lock.json"
fi
