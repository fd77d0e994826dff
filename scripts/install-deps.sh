#!/usr/bin/env bash
# Installs every Debian package hullbay needs to build, run and test.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the shim's link orders its functions (--symbol-ordering-file)
  lld
  # protobuf / gRPC and our protoc plug-in
  libprotobuf-dev protobuf-compiler libprotoc-dev libgrpc++-dev protobuf-compiler-grpc
  # libraries
  libssl-dev zlib1g-dev libzstd-dev libcurl4-openssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libcli11-dev libfmt-dev libre2-dev libsystemd-dev libbpf-dev uuid-dev
  libisal-dev
  # the plexa default validator reads its required-plug-ins annotation as YAML
  libyaml-cpp-dev
  # WebAssembly plexa plug-ins run on wabt's interpreter (libwabt.a, headers,
  # CMake package; wat2wasm for the test modules)
  wabt
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev
  # the WebAssembly test plug-ins are C built for wasm32-wasi (wasm-ld from lld)
  clang wasi-libc libclang-rt-14-dev-wasm32
  python3 python3-protobuf python3-grpcio
  # a private bus and a stand-in service manager for the systemd unit tests
  dbus python3-dbus python3-gi
  # the real parts tests drive
  runc busybox-static umoci skopeo docker-registry util-linux iproute2 procps strace
  # the registry tests: htpasswd for basic auth, a token server signing JWTs
  apache2-utils python3-jwt python3-cryptography openssl
  # the registry bench's peer: curl into a file and through openssl dgst
  curl
  # the client bench's peer: the same pull and run flow
  podman
  # container networks: the CNI plug-ins (bridge, host-local, portmap, firewall,
  # tuning, loopback), the iptables they drive, and name resolution inside
  # created networks (the dnsname plug-in runs dnsmasq)
  containernetworking-plugins iptables golang-github-containernetworking-plugin-dnsname dnsmasq-base
  # file systems the mount engine attaches, mounts and unmounts in its tests
  e2fsprogs xfsprogs erofs-utils fuse3 fuse-overlayfs
  # external gzip decompressors the layer reader prefers; bsdtar is a test peer only
  isal pigz libarchive-tools
  # the zstd command makes "+zstd" layers in the compression and EROFS tests
  zstd
  # the dm-verity formatting tests compare our files with veritysetup's
  cryptsetup-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
