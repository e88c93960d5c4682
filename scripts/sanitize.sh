#!/usr/bin/env bash
# Builds everything under a sanitizer in its own folder and runs the suite there.
#   scripts/sanitize.sh thread|address [ctest arguments...]
# "thread" is ThreadSanitizer; "address" is AddressSanitizer with UBSan and the leak checker.
# The suppression files beside this script name reports inside the software driver and the
# validation layer only; a report with our code on it is never suppressed.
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
export TSAN_OPTIONS="suppressions=$supp/thread.supp second_deadlock_stack=1 history_size=4 halt_on_error=0 exitcode=66"
# Some tests preload a helper library into the programs they start, ahead of the sanitizer's
# run-time; the helpers are built with the sanitizer too, so that order is safe.
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 exitcode=66 strict_init_order=1 detect_stack_use_after_return=0 verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 exitcode=66 suppressions=$supp/undefined.supp"
export LSAN_OPTIONS="suppressions=$supp/leak.supp print_suppressions=0"
cd "$build"
run=()
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1280x720x24"); fi
jobs=${KEL_JOBS:-$(nproc)}
select=()
# Guest memory that tests map at fixed addresses lies inside AddressSanitizer's shadow memory.
if [ "$kind" = address ]; then select=(-LE fixed_address); fi
# ThreadSanitizer holds an asynchronous signal back until the thread it reached next calls into
# the C library, which guest code spinning on that thread never does.
if [ "$kind" = thread ]; then select=(-LE deferred_signal); fi
echo "== All tests under the $kind sanitizer, Vulkan on Debian's Mesa"
"${run[@]}" ctest --output-on-failure -j "$jobs" "${select[@]}" "$@"
