#!/bin/bash
# Builds the libFuzzer target of the EROFS image reader with clang-19 and
# runs it on a seed corpus of mkfs.erofs images for a while.
#
#   scripts/fuzz-erofs.sh [seconds, default 60] [work directory, default /var/tmp/hullbay-erofs-fuzz]
#
# GCC cannot build libFuzzer targets and Debian 12's default clang (14), or
# clang 16, cannot compile std::expected: this installs clang-19 and its
# runtime from Debian 12 itself, here and not in install-deps.sh, so CI does
# not pay for them. Crashing inputs are left in the work directory.
set -euo pipefail
seconds=${1:-60}
work=${2:-/var/tmp/hullbay-erofs-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v clang++-19 >/dev/null; then
  apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi
mkdir -p "$work/corpus" "$work/src"
clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" \
  "$root/pkg/erofs/fuzz/erofs_fuzzer.cc" "$root/pkg/erofs/erofs.cc" "$root/pkg/ioutil/ioutil.cc" \
  "$root/faultset/error.cc" -lfmt -o "$work/erofs_fuzzer"

# Seeds: small images of a tree with what the reader parses.
if [ -z "$(ls -A "$work/corpus")" ]; then
  src=$work/src
  printf 'hello\n' > "$src/f"
  head -c 5000 /dev/urandom > "$src/g"
  ln -sf f "$src/link"
  mkdir -p "$src/d"
  setfattr -n user.a -v 1 "$src/f" 2>/dev/null || true
  mknod "$src/wh" c 0 0 2>/dev/null || true
  mkfs.erofs --quiet "$work/corpus/plain" "$src"
  mkfs.erofs --quiet -Enoinline_data "$work/corpus/noinline" "$src"
  mkfs.erofs --quiet --chunksize=4096 "$work/corpus/chunked" "$src"
fi
cd "$work"
./erofs_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=10 corpus
