#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test, then runs the Vulkan
# tests a second time on the newer software driver that scripts/install-deps.sh unpacks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
# Tests that open windows need an X server; give them a virtual one when there is none.
run=()
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1280x720x24"); fi
jobs=${KEL_JOBS:-$(nproc)}
status=0
# Device-result tables set aside the rows that the driver itself gets wrong on this host (its own
# reference module disagrees with the host's arithmetic); list them, so that none passes unseen.
set_aside() {
  local rows
  rows=$(grep -h '^\[ SET ASIDE \]' Testing/Temporary/LastTest.log 2>/dev/null | sort -u || true)
  if [ -n "$rows" ]; then
    echo "Rows set aside as faults of the driver on this host ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')):"
    echo "$rows"
  fi
}
echo "== All tests, Vulkan on Debian's Mesa"
"${run[@]}" ctest --output-on-failure -j "$jobs" "$@" || status=1
set_aside
newer_mesa=$build/mesa-backports
echo "== Vulkan tests on Mesa $(cat "$newer_mesa/version")"
VK_ICD_FILENAMES=$newer_mesa/lvp_icd.json \
LD_LIBRARY_PATH=$newer_mesa/root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "${run[@]}" ctest --output-on-failure -j "$jobs" -L vulkan "$@" || status=1
set_aside
exit $status
