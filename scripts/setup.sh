#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine, idempotently:
# Debian packages first (only when one is missing), then the pinned source builds.
set -euo pipefail

packages=(build-essential cmake ninja-build ccache pkg-config python3 git rsync openssh-client curl ca-certificates
  # The checked build and the fuzzers (make sanitize, make fuzz): clang and its
  # sanitizer and libFuzzer runtimes.
  clang libclang-rt-14-dev
  # Only for its sshd binary: the SSH tests start their own on a loopback port
  # with their own keys and configuration, never the machine's ssh service.
  openssh-server
  nodejs npm
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev zlib1g-dev libbrotli-dev libicu-dev
  libgtest-dev wrk
  # The desktop app: its window layer, the system SQLite it shares with the web view,
  # and a virtual display with a session bus for its window tests; the update check's
  # HTTP client and the TLS it needs; the SVG loader the tray's symbolic icon is read with.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsqlite3-dev xvfb xauth dbus
  libsoup-3.0-dev glib-networking librsvg2-common)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with the machine's own Node.js rather than Debian's package.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

bash "$(dirname "$0")/deps.sh" >/dev/null
