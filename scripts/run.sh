#!/usr/bin/env bash
# Installs the dependencies, builds, and runs kel-probe on a prepared boot image.
# Usage: scripts/run.sh [boot.bin [--map-only|--entry]]
# Without an image it runs the sample guest built with the project (in --entry mode): a program
# that draws with the GNM driver and flips about three seconds of frames in the window, of which
# the GPU library saves a screenshot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

sample=0
if [ $# -ge 1 ]; then
  image=$1
  mode=${2:---map-only}
else
  sample=1
  image=$build/sample/boot.bin
  mode=--entry
fi

# A run with --entry opens the game window. Without a display, it gets a virtual X server, so a
# headless machine still runs the game (and the sample still saves its screenshot).
wrap=()
if [ "$mode" = --entry ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: kel-probe runs on a virtual X server (xvfb-run)."
  wrap=(xvfb-run -a -s "-screen 0 1280x720x24")
fi

echo "Running: kel-probe $image $mode"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
if [ $sample -eq 1 ]; then
  # The sample keeps its settings and screenshots in a folder of its own; a preloaded helper asks
  # the GPU library for one screenshot of the game picture.
  mkdir -p "$build/sample/user"
  # env sets the preload for kel-probe alone, not for the X server's wrapper.
  "${wrap[@]}" env KEL_USER_DIR="$build/sample/user" \
    LD_PRELOAD="$build/sample/libkel-sample-screenshot.so" \
    "$build/bin/kel-probe" "$image" "$mode" 2>&1 | tee "$log"
  code=${PIPESTATUS[0]}
else
  "${wrap[@]}" "$build/bin/kel-probe" "$image" "$mode"
  code=$?
fi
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
if [ $sample -eq 1 ]; then
  if [ $code -eq 22 ]; then
    echo "The sample drew a full-screen gradient (red across, green down, blue pulsing) with the GNM"
    echo "shader builders into two 1280x720 display buffers and flipped 180 frames in the window."
  fi
  shot=$(grep -A1 '^GPU: Saved screenshot:$' "$log" | tail -n 1 || true)
  if [ -n "$shot" ] && [ -f "$shot" ]; then
    echo "Screenshot of the game picture: $shot"
  else
    echo "No screenshot was saved."
  fi
fi
exit "$code"
