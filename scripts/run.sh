#!/usr/bin/env bash
# Installs what is needed, builds the daemon, the shim and examples/run_echo
# (not the tests and benchmarks: scripts/test.sh builds those), and starts
# the daemon in the foreground on its default configuration (root
# /var/lib/hullbay, state /run/hullbay, gRPC socket /run/hullbay/hullbay.sock).
# Arguments are passed to the daemon, for example
# `bash scripts/run.sh --log-level debug`. JOBS bounds parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
TARGETS="hullbay hullbay-shim-runc-v2 hullbayctl run_echo" bash scripts/build.sh
BIN="${BUILD_DIR:-build}/cmd/hullbay/hullbay"
if [[ ! -x "$BIN" ]]; then
  echo "run.sh: $BIN is missing after the build; see the build output above." >&2
  exit 1
fi
echo "run.sh: starting $BIN $* (stop it with Ctrl-C)" >&2
exec "$BIN" "$@"
