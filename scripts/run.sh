#!/usr/bin/env bash
# Installs what is needed, builds, and starts the daemon on its default
# configuration (root /var/lib/hullbay, state /run/hullbay).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BIN="${BUILD_DIR:-build}/cmd/hullbay/hullbay"
if [[ ! -x "$BIN" ]]; then
  echo "hullbay: the daemon is not built yet in this version; only the libraries and their tests exist." >&2
  exit 1
fi
exec "$BIN" "$@"
