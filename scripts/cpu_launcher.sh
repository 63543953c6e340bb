#!/usr/bin/env bash
# Compiler and linker launcher that records the CPU seconds (user + system) each
# compile or link took, so a build's cost can be read per object on a machine
# shared with other work, where wall times say little. It calls the compiler
# directly, so every object is built cold, as on a machine with an empty cache.
#
#   QM_CPU_LOG=/tmp/cpu.log cmake -S . -B build-cpu -G Ninja \
#     -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/cpu_launcher.sh \
#     -DCMAKE_C_COMPILER_LAUNCHER=$PWD/scripts/cpu_launcher.sh \
#     -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/cpu_launcher.sh
#   QM_CPU_LOG=/tmp/cpu.log cmake --build build-cpu
#   sort -rn /tmp/cpu.log | head       # heaviest first: seconds, output file
#   awk '{s += $1} END {print s}' /tmp/cpu.log
set -u
log=${QM_CPU_LOG:?set QM_CPU_LOG to the file that collects the figures}
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
times=$(mktemp)
/usr/bin/time -f '%U %S' -o "$times" "$@"
rc=$?
read -r user sys <"$times" || true
rm -f "$times"
# One line per step, appended whole, so parallel steps never interleave.
awk -v u="${user:-0}" -v s="${sys:-0}" -v o="${out:-?}" 'BEGIN { printf "%.2f %s\n", u + s, o }' >>"$log"
exit $rc
