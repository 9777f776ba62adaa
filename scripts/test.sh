#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite. With no arguments it uses the
# normal build; name presets to run the suite in each of them (default, asan, tsan, clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("$@")
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  # A build that leaves the OPC UA endpoint out fails here instead of passing without its tests.
  cmake --preset "$preset" -DQUORVEL35_REQUIRE_UA=ON >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  echo "=== ${preset}: tests"
  ctest --preset "$preset"
done
