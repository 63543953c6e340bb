#!/usr/bin/env bash
# Runs the built app's self-test as CI does and checks its report.
#
#   run.sh <mode> <quillmere> <quillmere-server> <fixture front-end> <artifacts folder>
#
# mode "pass":      the real server; every check must pass.
# mode "stub":      a server that exits with status 6 (damaged data) at once.
# mode "held-port": the app's port held by a socket that never answers.
# mode "live":      as "pass", with a git repository registered once the
#                   server answers and a page showing one of its files, which
#                   the self-test edits on disk.
#
# Each run gets its own HOME, XDG folders and data folder, a free port, a
# virtual display and a private session bus. The app's stderr, report.json,
# pictures and its three logs are kept in <artifacts folder>/selftest-<mode>/.
set -euo pipefail

mode=$1
app=$(realpath "$2") server=$(realpath "$3") fixture=$(realpath "$4")
mkdir -p "$5"
artifacts=$(realpath "$5")
kept="$artifacts/selftest-$mode"
rm -rf "$kept"
mkdir -p "$kept"

work=$(mktemp -d)
holder=""
cleanup() {
  if [[ -n "$holder" ]]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/xdg-config" "$work/xdg-data" "$work/xdg-cache" "$work/xdg-state" "$work/bin"

# The app starts the server that lies beside it, so it runs from a folder of
# its own with the server (or the stub) next to it.
ln "$app" "$work/bin/quillmere" 2>/dev/null || cp "$app" "$work/bin/quillmere"
case "$mode" in
  stub)
    printf '#!/bin/sh\nexit 6\n' >"$work/bin/quillmere-server"
    chmod +x "$work/bin/quillmere-server"
    ;;
  *) ln -s "$server" "$work/bin/quillmere-server" ;;
esac

# The app is told its port before its server binds it, so a port picked by
# binding port 0 and closing it could be taken by anyone first. The port is
# claimed as server/tests/support/reserved_port.h does: below the kernel's
# ephemeral range, under an exclusive lock on its file in the shared folder,
# held by this shell (and the app it starts) until the run ends.
reserve_port() {
  local dir=/tmp/quillmere-test-ports floor=20000 top span start i candidate
  mkdir -p "$dir" && chmod 1777 "$dir" 2>/dev/null
  read -r top _ </proc/sys/net/ipv4/ip_local_port_range || top=32768
  ((top > floor + 100)) || top=32768
  span=$((top - floor))
  start=$(((RANDOM * 32768 + RANDOM) % span))
  for ((i = 0; i < span; i++)); do
    candidate=$((floor + (start + i) % span))
    exec {port_lock}>"$dir/$candidate.lock" || continue
    if flock -n "$port_lock" && python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))' "$candidate" 2>/dev/null; then
      port=$candidate
      return 0
    fi
    exec {port_lock}>&-
  done
  echo "no loopback port below the ephemeral range could be claimed" >&2
  return 1
}

if [[ "$mode" == held-port ]]; then
  # Holds a port of its own choosing, accepts nothing and says which port once
  # it listens; reading that line is the wait.
  exec 3< <(exec python3 -c '
import signal, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
signal.pause()')
  holder=$!
  read -r port <&3
else
  reserve_port || exit 1
fi

live=""
if [[ "$mode" == live ]]; then
  repo="$work/home/live-repo"
  mkdir -p "$repo"
  printf 'first line\n' >"$repo/watched.txt"
  git -C "$repo" init -q
  git -C "$repo" add watched.txt
  git -C "$repo" -c user.name=ci -c user.email=ci@localhost commit -qm first
  live="$repo/watched.txt|/live?repo=live&path=watched.txt"
fi

status=0
env -i \
  PATH="$PATH" \
  HOME="$work/home" \
  XDG_CONFIG_HOME="$work/xdg-config" XDG_DATA_HOME="$work/xdg-data" \
  XDG_CACHE_HOME="$work/xdg-cache" XDG_STATE_HOME="$work/xdg-state" \
  VELDMARK_APP_DATA="$work/data" \
  VELDMARK_APP_TRACE=1 \
  VELDMARK_APP_PORT="$port" \
  VELDMARK_STATIC_DIR="$fixture" \
  VELDMARK_SELF_TEST="$kept" \
  VELDMARK_SELF_TEST_PATHS="${VELDMARK_SELF_TEST_PATHS-/reviews}" \
  ${live:+VELDMARK_SELF_TEST_LIVE="$live"} \
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  GTK_IM_MODULE=gtk-im-context-simple \
  timeout 300 "$(dirname "$0")/../support/with_display.sh" \
  "$work/bin/quillmere" 2>"$kept/stderr.txt" &
app_pid=$!

if [[ "$mode" == live ]]; then
  # Registers the repository as soon as the app's server answers; the page
  # reads the file again when the repository list changes.
  python3 - "$port" <<'PY' || echo "could not register the repository"
import json, sys, time, urllib.request
port = sys.argv[1]
deadline = time.monotonic() + 60
while True:
    try:
        urllib.request.urlopen("http://localhost:%s/api/health" % port, timeout=2).read()
        break
    except Exception:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.1)
body = json.dumps({"rel_path": "live-repo", "slug": "live"}).encode()
req = urllib.request.Request("http://localhost:%s/api/repos" % port, data=body,
                             headers={"Content-Type": "application/json"}, method="POST")
print(urllib.request.urlopen(req, timeout=30).read().decode()[:200])
PY
fi
wait "$app_pid" || status=$?

for log in server.log page.log supervisor-trace.log; do
  find "$work/data" -name "$log" -exec cp {} "$kept/" \; 2>/dev/null || true
done

echo "exit status $status; kept in $kept"
grep '^self-test: ' "$kept/stderr.txt" || true

python3 - "$mode" "$kept" "$port" "$status" <<'PY'
import json, os, struct, sys

mode, kept, port, status = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
failures = []

def expect(ok, what):
    if not ok:
        failures.append(what)

def png_size(name):
    path = os.path.join(kept, name)
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])

try:
    with open(os.path.join(kept, "report.json")) as f:
        report = json.load(f)
except (OSError, ValueError) as e:
    print("no readable report.json:", e)
    sys.exit(1)

checks = report.get("checks", [])
names = [c.get("name") for c in checks]

if mode == "live":
    edit = next((c for c in checks if c.get("name") == "an edit on disk appears in the open page"), {})
    expect(edit.get("ok") is True, "live edit %s" % edit)
    expect(report.get("passed") is True, "passed is not true")
    expect(png_size("live-edit.png") is not None, "no live-edit.png")
elif mode == "pass":
    expect(status == 0, "exit status %d, not 0" % status)
    expect(report.get("passed") is True, "passed is not true")
    expect(names == ["server starts", "home page renders", "app bridge is present",
                     "a click in the window reaches the page", "navigates to /reviews",
                     "clipboard write after an await", "settings window opens",
                     "no page errors"], "checks in another order: %s" % names)
    click = next((c for c in checks if c.get("name") == "a click in the window reaches the page"), {})
    expect(click.get("detail") == {"clicks": 1}, "click detail %s" % click.get("detail"))
    expect(isinstance(report.get("health"), dict), "no health")
    expect(isinstance(report.get("total_ms"), int), "no total_ms")
    for name, least in (("home.png", (400, 300)), ("view-1.png", (400, 300)),
                        ("settings.png", (500, 400))):
        size = png_size(name)
        expect(size is not None and size[0] >= least[0] and size[1] >= least[1],
               "%s is %s" % (name, size))
elif mode == "stub":
    expect(names == ["server starts"], "checks %s" % names)
    expect(checks and checks[0].get("ok") is False, "server starts passed")
    detail = checks[0].get("detail", "") if checks else ""
    expect(isinstance(detail, str) and "damaged" in detail, "detail %r" % detail)
    expect(report.get("passed") is False, "passed is not false")
elif mode == "held-port":
    expect(names == ["server starts"], "checks %s" % names)
    expect(checks and checks[0].get("detail") == "port conflict: Port %s is in use" % port,
           "detail %r" % (checks[0].get("detail") if checks else None))
    expect(report.get("passed") is False, "passed is not false")
    expect(png_size("conflict-overlay.png") is not None, "no conflict-overlay.png")

if failures:
    print("self-test %s run failed:" % mode)
    for f in failures:
        print("  " + f)
    sys.exit(1)
print("self-test %s run as expected (total_ms %s)" % (mode, report.get("total_ms")))
PY
