#!/usr/bin/env bash
# Runs every libFuzzer harness of a build for a fixed time, from the seeds kept in
# the tree, and fails if any of them finds an input that crashes, leaks, hangs or
# trips the address or undefined-behaviour checks.
#
#   scripts/run_fuzzers.sh BUILD_DIR [SECONDS_EACH] [PARALLEL]
#
# A harness is found by its seeds: <program>/tests/fuzz/corpus/<name> is run by
# BUILD_DIR/<program>/.../<name>_fuzzer, and a seed folder whose harness was not
# built fails the run rather than being skipped. The seeds are read, never
# written: inputs the fuzzer finds on its way go to a scratch folder. A finding
# is kept as BUILD_DIR/fuzz-findings/<name>-crash-<hash> (or leak-, timeout-,
# oom-) with the harness's whole output beside it; replay it with
#   BUILD_DIR/.../<name>_fuzzer BUILD_DIR/fuzz-findings/<name>-crash-<hash>
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS_EACH] [PARALLEL]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-45}
parallel=${3:-1}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

findings="$build/fuzz-findings"
scratch="$build/fuzz-scratch"
rm -rf "$findings" "$scratch"
mkdir -p "$findings" "$scratch"

# Each line: name, harness, seed folder.
plan="$scratch/plan"
: >"$plan"
missing=0
for seeds in "$source_dir"/server/tests/fuzz/corpus/* "$source_dir"/app/tests/fuzz/corpus/*; do
  [ -d "$seeds" ] || continue
  name=$(basename "$seeds")
  harness=$(find "$build" -name "${name}_fuzzer" -type f -perm -u+x -print -quit)
  if [ -z "$harness" ]; then
    echo "fuzz: no ${name}_fuzzer in $build for the seeds in ${seeds#"$source_dir"/}" >&2
    missing=1
    continue
  fi
  printf '%s %s %s\n' "$name" "$harness" "$seeds" >>"$plan"
done
if [ "$missing" -ne 0 ]; then
  exit 1
fi

run_one() {
  local name=$1 harness=$2 seeds=$3
  local work="$scratch/$name" log="$scratch/$name.log"
  mkdir -p "$work"
  # -timeout: a single input that runs this long is a hang, reported as one.
  # The first corpus folder receives new inputs, so the tree's seeds stay as
  # they are. The leak check at exit is the fuzzer's own (-detect_leaks).
  if "$harness" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$name-" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name passed ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
      grep -o '[0-9]*$' || echo '?') inputs in ${seconds}s)"
  else
    cp "$log" "$findings/$name.log"
    echo "fuzz: $name FAILED; its output and the input that failed are in $findings" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}
export -f run_one
export seconds findings scratch

rc=0
xargs -P "$parallel" -L 1 bash -c 'run_one "$@"' _ <"$plan" || rc=1
rm -rf "$scratch"
if [ "$rc" -ne 0 ]; then
  echo "fuzz: failing inputs kept in $findings" >&2
  exit 1
fi
rmdir "$findings"
