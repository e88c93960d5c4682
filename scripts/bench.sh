#!/usr/bin/env bash
# Installs the dependencies, builds, then runs every benchmark one after the other and prints one
# table of their figures: each against the baseline it ran beside, the ratio, the target and whether
# this run met it. Benchmarks are measured, never asserted: the exit code is non-zero only when a
# benchmark could not run.
# Usage: scripts/bench.sh [name-filter]   (e.g. scripts/bench.sh draw)
# With KEL_BENCH_RUNS=n each benchmark runs n times in turn and the table gives, per figure, the
# lowest, median and highest ratio of the n runs and in how many the target was met.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
filter=${1:-}
runs=${KEL_BENCH_RUNS:-1}

# The presenter benchmark opens a window; without a display it gets a virtual X server.
run=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x720x24")
fi

rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT
failed=()
for ((pass = 1; pass <= runs; ++pass)); do
  for bench in "$build"/bin/kel_*_bench; do
    name=$(basename "$bench")
    [[ -n $filter && $name != *"$filter"* ]] && continue
    if ((runs == 1)); then echo "== $name"; else echo "== $name (run $pass of $runs)"; fi
    # The benchmark's own lines as they come; its table rows are kept for the end.
    if ! "${run[@]}" "$bench" | tee "$out" | { grep -v '^KEL_BENCH|' || true; }; then
      failed+=("$name")
    fi
    grep '^KEL_BENCH|' "$out" | sed "s#^KEL_BENCH|#$name|#" >>"$rows" || true
  done
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo
echo "Host: $cpu, $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if ((runs == 1)); then
  {
    echo "program|figure against its baseline|figure|baseline|ratio|target|this run"
    cat "$rows"
  } | column -t -s '|'
else
  # Rows of one figure, in the order they first came, with their ratios sorted.
  {
    echo "program|figure against its baseline|ratio min / median / max|target|runs met"
    awk -F'|' '{
        key = $1 "|" $2
        if (!(key in count)) { order[++keys] = key; target[key] = $6 }
        ratios[key, ++count[key]] = $5
        if ($7 == "met") ++met[key]
      }
      END {
        for (k = 1; k <= keys; ++k) {
          key = order[k]; n = count[key]
          for (i = 1; i <= n; ++i) sorted[i] = ratios[key, i] + 0
          for (i = 2; i <= n; ++i) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
            t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
          }
          median = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
          verdict = target[key] == "-" ? "-" : (met[key] + 0) " of " n
          printf "%s|%.3f / %.3f / %.3f|%s|%s\n", key, sorted[1], median, sorted[n], target[key], verdict
        }
      }' "$rows"
  } | column -t -s '|'
fi
if ((${#failed[@]})); then
  echo "Could not run: ${failed[*]}" >&2
  exit 1
fi
