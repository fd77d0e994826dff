#!/bin/bash
# Instructions and heap allocations per unary ferrow call, on each side,
# counted by valgrind (no hardware counters needed): the Echo server and the
# echo client run N1 and then N2 calls one at a time, and the difference of
# the two runs divided by N2-N1 is the cost of one call, start-up and
# shut-down cancelled out.
#
#   bench/ferrow/per_call.sh BUILD_DIR [N1 N2]
# Prints one line per side: instructions (callgrind) and allocations
# (memcheck's heap summary) per call. With CACHE_SIM=1, callgrind simulates
# the caches too and a second line per side gives the first-level
# instruction and data misses per call (of one process alone on its caches:
# what the code's own footprint costs, not what the peer and the kernel
# evict between calls).
set -euo pipefail
build=${1:?usage: per_call.sh BUILD_DIR [N1 N2]}
n1=${2:-2000}
n2=${3:-12000}
server=$build/tests/ferrow/ferrow_echo_server
client=$build/tests/ferrow/ferrow_echo_client
dir=$(mktemp -d /tmp/ferrow-per-call-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# run TOOL N: one server and one client run of N calls under TOOL; leaves
# the tool's reports in $dir/TOOL-N-{server,client}.
run() {
  local tool=$1 n=$2 sock=$dir/s.sock opts
  if [ "$tool" = callgrind ]; then
    opts=(--tool=callgrind --callgrind-out-file="$dir/cg-$n-SIDE")
    [ -n "${CACHE_SIM:-}" ] && opts+=(--cache-sim=yes)
  else
    opts=(--tool=memcheck --leak-check=no)
  fi
  rm -f "$sock"
  valgrind "${opts[@]/SIDE/server}" --log-file="$dir/$tool-$n-server" \
    "$server" --ferrow "$sock" >"$dir/ready" 2>/dev/null &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q ready "$dir/ready" 2>/dev/null && break
    sleep 0.1
  done
  valgrind "${opts[@]/SIDE/client}" --log-file="$dir/$tool-$n-client" \
    "$client" "$sock" "$n" >/dev/null
  kill -TERM "$pid"
  wait "$pid" || true
}

# instructions FILE: the total of a callgrind log ("Collected : N").
instructions() { sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$1"; }
# allocs FILE: memcheck's count of allocations.
allocs() { sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$1" | tr -d ,; }

for n in "$n1" "$n2"; do
  run callgrind "$n"
  run memcheck "$n"
done
for side in client server; do
  i1=$(instructions "$dir/callgrind-$n1-$side")
  i2=$(instructions "$dir/callgrind-$n2-$side")
  a1=$(allocs "$dir/memcheck-$n1-$side")
  a2=$(allocs "$dir/memcheck-$n2-$side")
  awk -v s="$side" -v i1="$i1" -v i2="$i2" -v a1="$a1" -v a2="$a2" -v n=$((n2 - n1)) \
    'BEGIN { printf "%-7s %8.0f instructions/call %6.2f allocations/call\n", s, (i2 - i1) / n, (a2 - a1) / n }'
done
# misses FILE EVENT: the total of one event in a callgrind profile.
misses() {
  awk -v ev="$2" '/^events:/ { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
    /^summary:/ { print $(col[ev] + 1) }' "$1"
}
if [ -n "${CACHE_SIM:-}" ]; then
  for side in client server; do
    line="$side"
    for ev in I1mr D1mr D1mw; do
      m1=$(misses "$dir/cg-$n1-$side" $ev)
      m2=$(misses "$dir/cg-$n2-$side" $ev)
      line="$line $(awk -v a="$m1" -v b="$m2" -v n=$((n2 - n1)) -v e=$ev 'BEGIN { printf "%s %.2f", e, (b - a) / n }')"
    done
    echo "$line (simulated misses per call)"
  done
fi
if [ -n "${KEEP_CALLGRIND:-}" ]; then
  cp "$dir"/cg-"$n2"-* "$KEEP_CALLGRIND"/
fi
