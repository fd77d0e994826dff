#!/usr/bin/env bash
# Builds hullbay with the address and undefined-behaviour sanitizers (leak
# detection on) in a build directory of its own and runs the whole suite.
# Every process the tests start (the daemon, the shim) writes its reports to
# one log directory, which is printed at the end: a test's own temporary
# directories are gone by then. A report file is named after its program
# and pid, and is written at once without symbols (a process that a test's
# clean-up kills must not take its report with it): the frames are
# symbolised here, from the module offsets, when the logs are collected.
# The test helpers that start daemons and shims fail a test whose process
# wrote a report (tests/daemonutil).
#
#   bash scripts/sanitize.sh [ctest arguments...]
#
# SANITIZE (default address,undefined), BUILD_DIR (default build-san) and
# JOBS (parallel compiles and tests; default all cores) can be set.
# Suppressions live in scripts/sanitize/, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-san}
SANITIZE=${SANITIZE:-address,undefined}
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
BUILD_TYPE=Release BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash scripts/build.sh -DHULLBAY_SANITIZE="$SANITIZE"

logs="$root/$BUILD_DIR/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="log_path=$logs/asan:log_exe_name=1:symbolize=0:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
# Time limits the tests expect to be kept, stretched (pkg/testutil Scaled).
export HULLBAY_TEST_TIME_SCALE=${HULLBAY_TEST_TIME_SCALE:-4}
export UBSAN_OPTIONS="log_path=$logs/ubsan:log_exe_name=1:symbolize=0:halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitize/ubsan.supp"

# The undefined-behaviour checks, linked together with the address
# sanitizer, print to stderr whatever log_path says (the address
# sanitizer's reports then go to the file of the last log_path read,
# UBSAN_OPTIONS's): their reports are taken from the tests' output, kept
# beside the logs, and the daemon helpers look for them in the daemon's log.
out="$root/$BUILD_DIR/sanitize-ctest.log"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$JOBS" --timeout 900 "$@") 2>&1 | tee "$out" || status=$?
shopt -s nullglob
reports=("$logs"/*)
python3 scripts/sanitize/symbolize.py "$out" "${reports[@]}" || true
if grep -q "runtime error:" "$out"; then
  echo "== undefined-behaviour reports in the tests' output ($out) =="
  grep -A8 "runtime error:" "$out" | head -c 20000
  status=1
fi

if ((${#reports[@]})); then
  echo "== sanitizer reports (${#reports[@]} files in $logs) =="
  for f in "${reports[@]}"; do
    echo "--- $f"
    head -c 20000 "$f"
  done
  status=1
fi
exit $status
