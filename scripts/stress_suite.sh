#!/usr/bin/env bash
# Runs the whole test suite again and again under the conditions that shake
# out races: many tests at once (ctest -j16), four cores kept busy, and servers
# started and stopped on loopback ports beside the suite, taking ports and
# descriptors the tests may want. Stops at the first failing run and prints
# what failed; prints the count of runs that passed.
#
#   scripts/stress_suite.sh [runs] [build folder]
set -euo pipefail
runs=${1:-20}
build=$(cd "${2:-build}" && pwd)
server="$build/server/quillmere-server"
[ -x "$server" ] || { echo "no server in $build: build first" >&2; exit 2; }

work=$(mktemp -d /tmp/qm-stress.XXXXXX)
helpers=()
stop_helpers() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_helpers EXIT

for _ in 1 2 3 4; do
  (while :; do :; done) &
  helpers+=($!)
done

# Servers on ports from the range the kernel hands out for port 0, each living
# a moment: exactly the neighbours a test that picked a port too early meets.
(
  n=0
  pid=
  # The server of the moment goes with the loop, or it outlives the script.
  trap 'kill "$pid" 2>/dev/null; exit 0' TERM
  while :; do
    n=$((n + 1))
    port=$((32768 + RANDOM % 28000))
    data="$work/server-$((n % 4))"
    mkdir -p "$data/code"
    VELDMARK_BIND="127.0.0.1:$port" VELDMARK_DB_PATH="$data/db/veld-mark.db" \
      VELDMARK_CODE_ROOT="$data/code" VELDMARK_INDEX_ENABLED=false \
      "$server" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 20); do
      curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/api/health" && break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
) &
helpers+=($!)

passed=0
for run in $(seq 1 "$runs"); do
  log="$work/run-$run.log"
  start=$(date +%s)
  if (cd "$build" && ctest -j16 --timeout 600 --output-on-failure) >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "run $run passed ($(( $(date +%s) - start )) s): $(grep -E 'tests passed' "$log")"
    # The slowest entries show how close the whole-executable ones come to the
    # limit. head closes the pipe early, which pipefail would take for a failure.
    grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | sed -E 's/.* Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' \
      | sort -rn | head -3 | sed 's/^/    slowest: /' || true
  else
    echo "run $run FAILED ($(( $(date +%s) - start )) s):"
    sed -n '/The following tests FAILED/,$p' "$log"
    cp "$log" "/tmp/qm-stress-failed-run-$run.log"
    echo "full log: /tmp/qm-stress-failed-run-$run.log"
    break
  fi
done
echo "$passed of $runs runs passed in a row"
[ "$passed" -eq "$runs" ]
