#!/bin/bash
# The whole client flow against podman's: pull busybox from a loopback
# docker-registry, run `echo hello` in a container, remove the container and
# the image. Each round of ours is one run_echo; each of podman's is
# `podman pull`, `podman run --rm` and `podman rmi`, on its own root. The
# rounds alternate, so that both see the same machine state.
#
#   bench/client/pull_run.sh BUILD_DIR [ROUNDS]
# Prints the mean wall time per round of each flow and their ratio. Run as
# root. Without podman it says so and prints our figures alone.
set -euo pipefail
build=$(realpath "${1:?usage: pull_run.sh BUILD_DIR [ROUNDS]}")
rounds=${2:-10}
hullbay=$build/cmd/hullbay/hullbay
run_echo=$build/examples/run_echo
podman=/usr/bin/podman
dir=$(mktemp -d /tmp/hullbay-pull-run-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -x "$podman" ]; then
    "$podman" --root "$dir/podman/root" --runroot "$dir/podman/run" system reset -f >/dev/null 2>&1 || true
  fi
  umount -R "$dir/podman" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }

# The image: busybox-static with the applet links echo needs.
umoci init --layout "$dir/img" >/dev/null
umoci new --image "$dir/img:1" >/dev/null
umoci config --image "$dir/img:1" --os linux --architecture amd64 \
  --config.env PATH=/usr/sbin:/usr/bin:/sbin:/bin --config.cmd sh >/dev/null
umoci unpack --image "$dir/img:1" "$dir/bundle" >/dev/null
mkdir -p "$dir/bundle/rootfs/bin"
cp /bin/busybox "$dir/bundle/rootfs/bin/busybox"
for a in sh echo ls cat; do ln -sf busybox "$dir/bundle/rootfs/bin/$a"; done
umoci repack --image "$dir/img:1" "$dir/bundle" >/dev/null

# The registry, with a configuration of its own.
port=$(free_port)
mkdir -p "$dir/registry"
cat >"$dir/registry/config.yml" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $dir/registry/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
  secret: bench-only-secret
YML
docker-registry serve "$dir/registry/config.yml" >"$dir/registry/log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
ref=127.0.0.1:$port/library/busybox:1
skopeo --insecure-policy copy -q --dest-tls-verify=false "oci:$dir/img:1" "docker://$ref"

# The daemon, in a mount namespace of its own.
sock=$dir/hullbay.sock
cat >"$dir/config.toml" <<TOML
version = 4
root = "$dir/root"
state = "$dir/state"
[plugins."io.hullbay.server.v1.grpc"]
address = "$sock"
[plugins."io.hullbay.server.v1.ferrow"]
address = "$dir/ferrow.sock"
[plugins."io.hullbay.server.v1.metrics"]
address = "127.0.0.1:$(free_port)"
TOML
unshare --mount --propagation private -- "$hullbay" --config "$dir/config.toml" --log-level warn \
  >"$dir/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$sock" ] && break
  sleep 0.1
done

ns=bench-$$
ours() {
  local out
  out=$("$run_echo" --address "$sock" --namespace "$ns" "$ref")
  [ "$out" = hello ] || { echo "run_echo printed: $out" >&2; exit 1; }
}
peer() {
  local p=("$podman" --root "$dir/podman/root" --runroot "$dir/podman/run")
  "${p[@]}" pull -q --tls-verify=false "$ref" >/dev/null
  local out
  out=$("${p[@]}" run --rm --runtime runc --network none --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
    "$ref" echo hello)
  [ "$out" = hello ] || { echo "podman printed: $out" >&2; exit 1; }
  "${p[@]}" rmi -f "$ref" >/dev/null
}

have_peer=0
if [ -x "$podman" ]; then have_peer=1; else
  echo "podman is not installed (apt-get install podman): our figures alone"
fi

# One warm-up round each, then the measured ones.
ours
[ $have_peer = 1 ] && peer
t_ours=0
t_peer=0
for _ in $(seq 1 "$rounds"); do
  t0=$(now_ns); ours; t1=$(now_ns)
  t_ours=$((t_ours + t1 - t0))
  if [ $have_peer = 1 ]; then
    t0=$(now_ns); peer; t1=$(now_ns)
    t_peer=$((t_peer + t1 - t0))
  fi
done
ms() { awk -v t="$1" -v n="$rounds" 'BEGIN { printf "%.1f", t / n / 1e6 }'; }
echo "rounds: $rounds"
echo "run_echo (pull + run + remove): $(ms $t_ours) ms per round"
if [ $have_peer = 1 ]; then
  echo "podman (pull + run --rm + rmi): $(ms $t_peer) ms per round"
  awk -v a="$t_ours" -v b="$t_peer" 'BEGIN { printf "ratio run_echo/podman: %.2f (goal at most 0.5)\n", a / b }'
fi
