#!/bin/bash
# Makes, in directory $1, an OCI layout img/ with umoci, tag "spec": busybox
# (static) as /bin/busybox with its applets linked in /bin, an /etc/passwd
# and /etc/group of the image's own (user "app" 1234:2345, member of
# "extra" 3456), entrypoint none, cmd "sh".
set -euo pipefail
cd "$1"
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
umoci init --layout img
umoci new --image img:spec
umoci config --image img:spec --os linux --architecture "$arch" --config.cmd sh \
  --config.env PATH=/bin --config.workingdir /
umoci unpack --image img:spec b >/dev/null
mkdir -p b/rootfs/bin b/rootfs/etc b/rootfs/tmp
cp /bin/busybox b/rootfs/bin/busybox
for a in sh cat id hostname ls grep ip swapoff true echo; do ln -s busybox "b/rootfs/bin/$a"; done
printf 'root:x:0:0:root:/root:/bin/sh\napp:x:1234:2345:App:/:/bin/sh\n' > b/rootfs/etc/passwd
printf 'root:x:0:\napp:x:2345:\nextra:x:3456:app\n' > b/rootfs/etc/group
umoci repack --image img:spec b >/dev/null
rm -rf b
