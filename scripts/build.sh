#!/usr/bin/env bash
# Configures and builds hullbay into ${BUILD_DIR:-build}: everything, or only
# the ninja targets named in TARGETS (space-separated).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# A clone in another folder reuses the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=true
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
# JOBS, when set, bounds parallel compiles (ninja's default otherwise).
# shellcheck disable=SC2086 # TARGETS is a list
ninja -C "$BUILD_DIR" ${JOBS:+-j"$JOBS"} ${TARGETS:-}
