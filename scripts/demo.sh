#!/usr/bin/env bash
# Sets up and builds the server, registers it into a fresh registry file of its own, and
# shows what registration wrote and what the server traced.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target TervaneQuorvel35Run -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel35-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUORVEL35_REGISTRY="$work/registry.reg"
export KESTRACE_DIR="$work/trace"
server=build/default/host/TervaneQuorvel35Run

echo "=== $server /RegServer   (registry file: $QUORVEL35_REGISTRY)"
"$server" /RegServer
echo "exit status $?"
echo
echo "=== what registration wrote"
cat "$QUORVEL35_REGISTRY"
echo "=== what the server traced ($KESTRACE_DIR/WCEQuorvel35.tbl)"
cat "$KESTRACE_DIR/WCEQuorvel35.tbl"
echo
echo "=== $server -UnregServer   (the class entries stay on this platform; the AppID entries go)"
"$server" -UnregServer || echo "exit status $? (E_NOTIMPL, as the platform answers)"
