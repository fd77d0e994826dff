#!/bin/sh
# Remakes cmd/hullbay-shim-runc-v2/hot_symbols.txt: the functions the
# long-running shim calls, in the order of their first call, which the
# linker places together at the front of the shim's text
# (--symbol-ordering-file; see cmd/hullbay-shim-runc-v2/CMakeLists.txt).
#
# shim_memory runs first_calls in place of the shim: it runs the start
# action, and when the long-running shim starts it puts a breakpoint on every
# function entry and records each one hit (one container, then ten in one
# group). Functions the list misses still work, they just sit in the cold
# part of the text; run this again after large changes to the shim or to
# what it links, then rebuild and compare with shim_memory.
#
# Names of local functions can stand for several functions (a ".isra.0"
# clone in many files); the linker moves every function of a listed name.
# They are kept: most are small, and each left out would fault in a 64 KiB
# window of its own (measured: VmRSS 3.85 MB without them, 2.96 MB with).
#
#   bench/shim/hot_symbols.sh BUILD_DIR      (as root, like shim_memory)
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
list=$src/cmd/hullbay-shim-runc-v2/hot_symbols.txt
shim=$build/cmd/hullbay/hullbay-shim-runc-v2
tmp=$(mktemp -d /tmp/hb-hot-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

taskset -c 2-7 ninja -C "$build" -j4 hullbay-shim-runc-v2 shim_memory first_calls >/dev/null
cp "$build/bench/shim/first_calls" "$tmp/first_calls"
echo "$shim" >"$tmp/first_calls.target"
# Every function entry, global names first so that an address with several
# names is recorded under the global one.
readelf -sW "$shim" |
  awk '($4 == "FUNC" || $4 == "IFUNC") && $3 + 0 > 0 { print ($5 == "LOCAL"), $2, $8 }' |
  sort -k1,1n -s | awk '{ print $2, $3 }' >"$tmp/first_calls.syms"
taskset -c 2-7 "$build/bench/shim/shim_memory" --no-peer --shim "$tmp/first_calls" >"$tmp/bench.txt" 2>&1 || {
  cat "$tmp/bench.txt" "$tmp/first_calls.log" >&2
  exit 1
}
# The tracer writes as the shim runs and ends with it.
sleep 1
awk '!seen[$0]++' "$tmp/first_calls.calls" >"$list"
echo "$(wc -l <"$list") functions in $list"
