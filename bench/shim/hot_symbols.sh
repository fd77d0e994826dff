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
# First, the code a sleeping shim runs: its signal loop, from the release of
# its clean pages (pkg/shim/idle.h) to its next poll, and back on a wake-up;
# the deadline thread waking for a deadline whose context has ended.
# Together they fill one or two of the 64 KiB windows a fault maps, which is
# then all the text a sleeping shim keeps. Found with
#   perf record -e page-faults -c 1 -d -p <shim pid>
# around a release (the faults after the last __madvise); a name that
# changed only costs a window of its own.
cat >"$tmp/idle.txt" <<'EOF'
_ZN7hullbay4shim12_GLOBAL__N_110SignalLoop3RunERKNS_7context7ContextERKNS_3log5EntryE
_ZN7hullbay4shim11IdleRelease4TickEv
_ZNK7hullbay4shim11IdleRelease9TimeoutMsEv
_ZN7hullbay4shim11IdleRelease3NowEv
_ZN7hullbay4shim24ReleaseCleanFileMappingsEv
_ZN7hullbay4shim12_GLOBAL__N_117ReleaseStackBelowEm
_ZNK7hullbay7context7Context3ErrEv
_ZNK7hullbay7context7Context6DoneFdEv
_ZNSt6chrono3_V212steady_clock3nowEv
__clock_gettime
__poll
__libc_read
__madvise
__close
__pthread_enable_asynccancel
__pthread_disable_asynccancel
free
_ZdlPv
_ZdlPvm
_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE10_M_disposeEv
_ZN7hullbay3sys8UniqueFdD2Ev
_ZN7hullbay3sys8UniqueFdD1Ev
_ZN7hullbay7context6detail6Timers3RunEv
_ZNSt18condition_variable17__wait_until_implINSt6chrono8durationIlSt5ratioILl1ELl1000000000EEEEEESt9cv_statusRSt11unique_lockISt5mutexERKNS1_10time_pointINS1_3_V212steady_clockET_EE.isra.0
_ZNSt6chronossINS_3_V212steady_clockENS_8durationIlSt5ratioILl1ELl1000000000EEEES6_EEDaRKNS_10time_pointIT_T0_EERKNS7_IS8_T1_EE.isra.0
__pthread_cleanup_pop
__pthread_mutex_cond_lock
__lll_lock_wake
__lll_lock_wait
__pthread_mutex_lock
__pthread_mutex_unlock
__pthread_mutex_unlock_usercnt
EOF
cat "$tmp/idle.txt" "$tmp/first_calls.calls" | awk '!seen[$0]++' >"$list"
echo "$(wc -l <"$list") functions in $list"
