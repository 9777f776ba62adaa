#!/usr/bin/env bash
# Makes docs/web-page.png, the README's picture of the operator page: the sample plant on
# simulators, quorvel35d with its HTTPS front end, and Debian's chromium through playwright-core.
# Builds first (as scripts/test.sh does); ends what it started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake --preset default -S "$root" >/dev/null
cmake --build --preset default -j "${QUORVEL35_JOBS:-4}" >/dev/null
build="$root/build/default"
# The node the build found for the endpoint (and its tests), whatever the launcher looks like.
node_program="$(sed -n 's/^QUORVEL35_NODE:[A-Z]*=//p' "$build/CMakeCache.txt")"
QUORVEL35D="$build/ua/quorvel35d" QUORVEL35_PLCSIM="$build/tools/plcsim/quorvel35-plcsim" \
QUORVEL35_PLANT="$root/examples/plant.txt" QUORVEL35_UA_DIR="$root/ua" QUORVEL35_WEB_DIR="$root/web" \
QUORVEL35_CHROMIUM="$(command -v chromium)" \
  "$node_program" "$root/scripts/page_screenshot.mjs" "$root/docs/web-page.png"
