#!/usr/bin/env bash
# Memory of the built server before, during and after a mixed load that keeps
# hundreds of blocking jobs in flight at once: many concurrent /api/health
# requests (each probes the database on the blocking pool, queueing for one of
# its eight connections) beside gzip and brotli downloads of front-end files
# (read and compressed on the blocking pool). Prints resident memory idle, at
# the end of the load, and one minute after it; the target is to be back
# within 32 MB of idle by then.
#
#   bench/memory_after_load.sh [build-dir]   (needs wrk)
#   LOAD_SECONDS=20 SETTLE_SECONDS=60 CONNECTIONS=512 SERVER=path to change the run
set -euo pipefail

build=${1:-build}
server=${SERVER:-$build/server/quillmere-server}
load_seconds=${LOAD_SECONDS:-20}
settle_seconds=${SETTLE_SECONDS:-60}
connections=${CONNECTIONS:-512}

command -v wrk >/dev/null || { echo "wrk is needed" >&2; exit 1; }
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Front-end files of the sizes a real build has: a page, a small and a large script.
mkdir -p "$work/web/assets" "$work/code"
echo '<!doctype html><title>q</title><script src="/assets/app.js"></script>' >"$work/web/index.html"
python3 - "$work/web/assets" <<'EOF'
import random, sys
random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(random.randint(2, 12)))
         for _ in range(4000)]
def script(n):
    out, size = [], 0
    while size < n:
        line = 'function %s(%s){return %s+%d;}\n' % (random.choice(words), random.choice(words),
                                                   random.choice(words), random.randint(0, 99999))
        out.append(line)
        size += len(line)
    return ''.join(out)
open(sys.argv[1] + '/app.js', 'w').write(script(200_000))
open(sys.argv[1] + '/vendor.js', 'w').write(script(2_000_000))
EOF

# Port 0: the server binds a free port itself and names it in its start-up
# lines (written at INFO; its HTTP layer stays at WARN), so no other program
# can take it in between.
HOME="$work" \
VELDMARK_BIND="127.0.0.1:0" \
VELDMARK_DB_PATH="$work/data/veld-mark.db" \
VELDMARK_INDEX_DB_PATH="$work/cache/index.db" \
VELDMARK_CODE_ROOT="$work/code" \
VELDMARK_ARTIFACTS_DIR="$work/artifacts" \
VELDMARK_REMOTE_CACHE_ROOT="$work/remote" \
VELDMARK_STATIC_DIR="$work/web" \
VELDMARK_LOG='veld_mark=info,veld_mark::http=warn' \
  "$server" >"$work/server.log" 2>&1 &
pid=$!

# The start-up lines are written out together once the repositories are
# counted, after the listener is bound.
port=""
for _ in $(seq 1 600); do
  if grep -q 'opening [0-9]* repo' "$work/server.log"; then
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/server.log")
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/server.log"; exit 1; }
url="http://127.0.0.1:$port"
curl -fsS "$url/api/health" >/dev/null || { cat "$work/server.log"; exit 1; }

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
peak_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$pid/status"; }

sleep 2
idle=$(rss_mb)
echo "idle:                 ${idle} MB, $(threads) threads"

wrk -t4 -c"$connections" -d"${load_seconds}s" --latency "$url/api/health" >"$work/health.txt" &
w1=$!
wrk -t2 -c64 -d"${load_seconds}s" -H 'Accept-Encoding: gzip' "$url/assets/vendor.js" \
  >"$work/gzip.txt" &
w2=$!
wrk -t2 -c64 -d"${load_seconds}s" -H 'Accept-Encoding: br' "$url/assets/app.js" >"$work/br.txt" &
w3=$!
wait $w1 $w2 $w3

loaded=$(rss_mb)
echo "end of load:          ${loaded} MB, $(threads) threads, peak $(peak_mb) MB"
for f in health gzip br; do
  printf '  %-7s %s\n' "$f" "$(awk '/Requests\/sec/ { print $2 " req/s" }' "$work/$f.txt")"
done

sleep "$settle_seconds"
after=$(rss_mb)
echo "${settle_seconds} s after the load: ${after} MB, $(threads) threads"
awk -v a="$after" -v i="$idle" 'BEGIN { printf "above idle:           %.1f MB (target: 32 MB or less)\n", a - i }'
