#!/usr/bin/env bash
# Minor page faults per frame of the sample guest once it runs steadily: runs kel-probe on the
# sample's boot image (as scripts/run.sh does, under a virtual X server without a display) with the
# presenter's per-frame file, and reads the process's minor-fault count (/proc/<pid>/stat) each
# time the presenter flushes that file, which it does about once a second at a frame's end. The
# faults between two flushes over the frames written between them are exact per-frame figures;
# the first second (start-up, compiles) is left out. KEL_PROBE names another kel-probe to run.
# Usage: bench/tools/frame_faults.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${KEL_BUILD_DIR:-$root/build}}
image=$build/sample/boot.bin
[ -f "$image" ] || { echo "no sample image at $image" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
csv=$work/frames.csv
mkdir -p "$work/user"
wrap=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  wrap=(xvfb-run -a -s "-screen 0 1280x720x24")
fi
# The inner shell writes its process id, which kel-probe keeps across exec and its own restart.
"${wrap[@]}" sh -c 'echo $$ > "$1"; shift; exec "$@"' sh "$work/pid" \
  env KEL_USER_DIR="$work/user" BRINHOST_FRAME_CSV="$csv" \
  "${KEL_PROBE:-$build/bin/kel-probe}" "$image" --entry >"$work/log" 2>&1 &
runner=$!
for _ in $(seq 1 500); do
  [ -s "$work/pid" ] && break
  sleep 0.01
done
pid=$(cat "$work/pid")

# One line per flush: frames written so far, minor faults so far.
size=0
: >"$work/flushes"
while [ -r "/proc/$pid/stat" ]; do
  now=$(stat -c %s "$csv" 2>/dev/null || echo 0)
  if [ "$now" != "$size" ]; then
    stat_line=$(cat "/proc/$pid/stat" 2>/dev/null) || break
    # Field 10 counts minor faults; the command name in parentheses may hold spaces.
    fields=${stat_line##*) }
    minflt=$(echo "$fields" | cut -d' ' -f8)
    echo "$(($(wc -l <"$csv") - 1)) $minflt" >>"$work/flushes"
    size=$now
  fi
  sleep 0.002
done
wait "$runner" || true

# The first line is the header's appearance, so the first interval is the start-up and the first
# frames (compiles, first uploads); the last flush is the file's closing at exit, whose faults are
# the teardown's. Both are left out.
awk '{ frames[NR] = $1; faults[NR] = $2 }
     END {
       for (i = 3; i < NR; ++i) {
         f = frames[i] - frames[i - 1]; m = faults[i] - faults[i - 1]
         if (f <= 0) continue
         printf "frames %d to %d: %d minor faults, %.2f per frame\n", frames[i - 1] + 1, frames[i], m, m / f
         total_frames += f; total_faults += m
       }
       if (total_frames > 0) printf "steady frames: %d, minor faults per frame %.2f\n", total_frames, total_faults / total_frames
       else print "no steady frames were seen"
     }' "$work/flushes"
