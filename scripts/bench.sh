#!/usr/bin/env bash
# Installs the dependencies, builds, then runs every benchmark one after the other and prints one
# table of their figures: each against the baseline it ran beside, the ratio, the target and whether
# this run met it. Benchmarks are measured, never asserted: the exit code is non-zero only when a
# benchmark could not run.
# Usage: scripts/bench.sh [name-filter]   (e.g. scripts/bench.sh draw)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
filter=${1:-}

# The presenter benchmark opens a window; without a display it gets a virtual X server.
run=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x720x24")
fi

rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT
failed=()
for bench in "$build"/bin/kel_*_bench; do
  name=$(basename "$bench")
  [[ -n $filter && $name != *"$filter"* ]] && continue
  echo "== $name"
  # The benchmark's own lines as they come; its table rows are kept for the end.
  if ! "${run[@]}" "$bench" | tee "$out" | { grep -v '^KEL_BENCH|' || true; }; then
    failed+=("$name")
  fi
  grep '^KEL_BENCH|' "$out" | sed "s#^KEL_BENCH|#$name|#" >>"$rows" || true
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo
echo "Host: $cpu, $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
{
  echo "program|figure against its baseline|figure|baseline|ratio|target|this run"
  cat "$rows"
} | column -t -s '|'
if ((${#failed[@]})); then
  echo "Could not run: ${failed[*]}" >&2
  exit 1
fi
