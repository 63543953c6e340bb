#!/usr/bin/env bash
# Runs a window test on a virtual display and a session bus of its own.
# Xvfb chooses its display number itself and reports it (-displayfd), so any
# number of these may start at once: choosing a number first and starting the
# server after, as xvfb-run -a does, lets two runs take the same one.
#
#   with_display.sh <program> [arguments...]
set -uo pipefail

dir=$(mktemp -d /tmp/qm-display.XXXXXX) || exit 1
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

mkfifo "$dir/number"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$dir/number" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
if ! read -r -t 60 number <"$dir/number"; then
  echo "with_display: the virtual display did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$number" GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
unset XAUTHORITY
dbus-run-session -- "$@"
