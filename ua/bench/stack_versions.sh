#!/usr/bin/env bash
# quorvel35d on two releases of its OPC UA stack, in one run on one machine: the same endpoint
# sources, addon and Node, once with the packages of ua/ and once with those of a baseline folder
# (a copy of ua/package.json and package-lock.json of the older release, installed with npm ci),
# alternating so that both meet the same load of the machine. Each run is monitored_items.mjs
# (the same client packages, those of ua/, for both), RUNS times each.
#
#   QUORVEL35D=build/default/ua/quorvel35d QUORVEL35_PLCSIM=build/default/tools/plcsim/quorvel35-plcsim \
#   QUORVEL35_PLANT=examples/plant.txt QUORVEL35_UA_DIR=ua ua/bench/stack_versions.sh BASELINE_DIR [RUNS [bench args]]
set -euo pipefail
baseline=$(cd "$1" && pwd)
runs=${2:-3}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
ua=$(cd "$here/.." && pwd)
node_program=$(sed -n "s/.* exec '\([^']*\)' .*/\1/p" "$QUORVEL35D")
[ -x "$node_program" ] || { echo "stack_versions.sh: cannot tell the node of $QUORVEL35D" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The baseline runs today's sources against its own packages: the sources resolve packages from
# the folder they lie in.
rm -rf "$baseline/src" && cp -r "$ua/src" "$baseline/src"
sed "s|'$ua/src/main.js'|'$baseline/src/main.js'|" "$QUORVEL35D" > "$work/quorvel35d-baseline"
chmod +x "$work/quorvel35d-baseline"
version_of() { "$node_program" -p "require('$1/node_modules/node-opcua-server/package.json').version"; }
current=$(version_of "$ua")
old=$(version_of "$baseline")
for ((k = 1; k <= runs; k++)); do
  for side in baseline current; do
    if [ "$side" = baseline ]; then launcher="$work/quorvel35d-baseline"; version=$old; else launcher=$QUORVEL35D; version=$current; fi
    line=$(QUORVEL35D="$launcher" "$node_program" "$here/monitored_items.mjs" "$@" | tail -1)
    echo "node-opcua $version run $k: $line"
  done
done
