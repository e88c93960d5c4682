#!/usr/bin/env bash
# Builds everything under a sanitizer in its own folder and runs the suite there.
#   scripts/sanitize.sh thread|address [ctest arguments...]
# "thread" is ThreadSanitizer; "address" is AddressSanitizer with UBSan and the leak checker.
# Every process writes its sanitizer output to a log of its own under the build folder, where no
# test's capture of standard error can take it; afterwards every report found there is printed,
# and the run fails when a test failed or any report has our code on top. The suppressions that
# matched are listed with the reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
case "$kind" in
  thread|address) shift ;;
  *) echo "usage: $0 thread|address [ctest arguments...]" >&2; exit 2 ;;
esac
build=${KEL_SANITIZE_BUILD_DIR:-$root/build-$kind}
supp=$root/scripts/sanitize
KEL_BUILD_DIR=$build "$root/scripts/install-deps.sh"
# GCC warns falsely about instrumented code, so warnings do not stop this build.
KEL_BUILD_DIR=$build "$root/scripts/build.sh" -DKEL_SANITIZE="$kind" -DKEL_BENCH=OFF -DKEL_WERROR=OFF
logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# Each process appends its program's name and its process id to this path.
output="log_path=$logs/report log_exe_name=1 print_suppressions=1"
# Races inside the libraries we only call are not suppressed (thread.supp says why), so a report
# alone does not end a thread-sanitized process with a failing code: the report reader below
# fails the run on every report with our code on top.
export TSAN_OPTIONS="$output suppressions=$supp/thread.supp second_deadlock_stack=1 history_size=4 halt_on_error=0 exitcode=0"
# Some tests preload a helper library into the programs they start, ahead of the sanitizer's
# run-time; the helpers are built with the sanitizer too, so that order is safe.
export ASAN_OPTIONS="$output detect_leaks=1 abort_on_error=0 exitcode=66 strict_init_order=1 detect_stack_use_after_return=0 verify_asan_link_order=0"
export UBSAN_OPTIONS="$output print_stacktrace=1 halt_on_error=1 exitcode=66 suppressions=$supp/undefined.supp"
export LSAN_OPTIONS="$output suppressions=$supp/leak.supp"
cd "$build"
run=()
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1280x720x24"); fi
jobs=${KEL_JOBS:-$(nproc)}
status=0
echo "== All tests under the $kind sanitizer, Vulkan on Debian's Mesa"
"${run[@]}" ctest --output-on-failure -j "$jobs" "$@" || status=1
echo "== Sanitizer reports (logs in $logs)"
python3 "$supp/reports.py" "$logs" "$build" || status=1
exit $status
