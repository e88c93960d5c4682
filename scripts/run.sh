#!/usr/bin/env bash
# Installs the dependencies, builds, and runs kel-probe on a prepared boot image.
# Usage: scripts/run.sh [boot.bin [--map-only|--entry]]
# Without an image it runs the sample guest image built with the project (in --entry mode).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

if [ $# -ge 1 ]; then
  image=$1
  mode=${2:---map-only}
else
  image=$build/sample/boot.bin
  mode=--entry
fi

echo "Running: kel-probe $image $mode"
set +e
"$build/bin/kel-probe" "$image" "$mode"
code=$?
set -e
case $code in
  0) meaning="the image was mapped, bound and protected; nothing of the game ran" ;;
  1) meaning="start-up error (see the PROBE_ERROR line)" ;;
  2) meaning="usage error" ;;
  20) meaning="the program reached an import that nothing answers" ;;
  21) meaning="the program faulted" ;;
  22) meaning="the program's entry returned" ;;
  23) meaning="internal runtime error (see the RUNTIME_ERROR line)" ;;
  *) meaning="ended by a signal or an unknown cause" ;;
esac
echo "kel-probe exited with $code: $meaning"
