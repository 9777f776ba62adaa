#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a fixed time from its seed corpus, and the
# JavaScript harness of the service's inputs, as many at a time as there are CPUs.
#
#   scripts/run-fuzzers.sh [BUILD_DIR] [SECONDS]      (default build/fuzz, 30 s per target)
#
# The tree's corpus is only read: what a run finds new goes to a scratch directory. A finding
# (crash, leak, time-out, failed check) fails the run; its log, the reproducer in base64 and the
# command that replays it are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-30}
parallel=${QUORVEL35_FUZZ_JOBS:-$(nproc)}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel35-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if ((${#targets[@]} == 0)); then
  echo "run-fuzzers: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# One target: a fresh directory for new inputs first, then the tree's corpus. -timeout bounds one
# input, so that a hang is a finding too; the memory bound is libFuzzer's default, made explicit.
run_one() {
  local target=$1 name=${1#fuzz_}
  local work="$scratch/$name" corpus="fuzz/corpus/$name"
  mkdir -p "$work/new" "$work/artifacts"
  if [ ! -d "$corpus" ]; then
    corpus="$work/empty"
    mkdir -p "$corpus"
  fi
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/new" "$corpus" >"$work/log" 2>&1; then
    echo "fuzz $name: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -Eo '[0-9]+$') runs, nothing found"
    return 0
  fi
  {
    echo "fuzz $name: FINDING"
    tail -n 60 "$work/log"
    for artifact in "$work"/artifacts/*; do
      [ -f "$artifact" ] || continue
      echo "--- reproducer $(basename "$artifact") ($(stat -c %s "$artifact") bytes), base64:"
      head -c 65536 "$artifact" | base64 -w 100
      echo "--- replay: base64 -d > input <<'EOF' ... EOF; $build/fuzz/$target input"
    done
  } >&2
  return 1
}
export -f run_one
export build seconds scratch

status=0
# The service's command line and `user add`, in node, beside the others.
node_pid=
if command -v node >/dev/null; then
  node fuzz/js/service_input.mjs --seconds "$seconds" &
  node_pid=$!
else
  echo "run-fuzzers: node not found: the service's inputs are not fuzzed" >&2
  status=1
fi
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} || status=1
if [ -n "$node_pid" ]; then
  wait "$node_pid" || status=1
fi
exit $status
