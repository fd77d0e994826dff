#!/usr/bin/env bash
# Installs what is needed, builds, and starts the daemon in the foreground on
# its default configuration (root /var/lib/hullbay, state /run/hullbay, gRPC
# socket /run/hullbay/hullbay.sock). Arguments are passed to the daemon, for
# example `bash scripts/run.sh --log-level debug`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BIN="${BUILD_DIR:-build}/cmd/hullbay/hullbay"
if [[ ! -x "$BIN" ]]; then
  echo "run.sh: $BIN is missing after the build; see the build output above." >&2
  exit 1
fi
echo "run.sh: starting $BIN $* (stop it with Ctrl-C)" >&2
exec "$BIN" "$@"
