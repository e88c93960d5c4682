#!/usr/bin/env bash
# Configures and builds the project in build/ (or $KEL_BUILD_DIR) with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
# ccache keys on paths relative to the checkout, so another clone reuses the cache.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
# Precompiled headers are only cacheable when ccache may ignore their timestamps and defines.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=${KEL_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
