#!/bin/bash
# Makes, in directory $1, an OCI layout img/ with umoci, tag "rich" for
# architecture $2, and rich.tar, skopeo's oci-archive of it. Three layers
# that exercise what a layer converter can get wrong:
#   1. busybox with a symbolic link and a hard link to it; owners other
#      than root, set-user-ID, sticky and private modes; an absolute link;
#      a fifo; empty, block-sized and larger files; entries that the next
#      layer deletes or replaces;
#   2. a deleted directory tree, a file replaced by a directory, a file
#      changed only in its mode and owner, a file changed in its contents;
#   3. written by hand: a directory made opaque holding one new file
#      (umoci writes a whiteout per removed entry instead), and a
#      directory replaced by a file, its whiteout before the file (umoci
#      writes whiteouts of the old children below the new file, which
#      appliers refuse).
set -euo pipefail
cd "$1"
umoci init --layout img
umoci new --image img:rich
umoci config --image img:rich --os linux --architecture "$2"
umoci unpack --image img:rich b >/dev/null
r=b/rootfs
mkdir -p $r/bin $r/etc $r/home/user $r/usr/bin $r/tmp $r/data/dir-to-file/sub $r/var/deleted/deeper
cp /bin/busybox $r/bin/busybox
ln -s busybox $r/bin/sh
ln $r/bin/busybox $r/bin/hard
echo target > $r/etc/target
ln -s /etc/target $r/etc/link-abs
echo private > $r/home/user/file
chown -R 1000:1000 $r/home/user
chown 1000:100 $r/home/user/file
chmod 0700 $r/home/user
chmod 0640 $r/home/user/file
cp /bin/busybox $r/usr/bin/suid
chmod 04755 $r/usr/bin/suid
chmod 01777 $r/tmp
mkfifo $r/data/fifo
: > $r/data/empty
head -c 4096 /dev/urandom > $r/data/block
head -c 100000 /dev/urandom > $r/data/large
echo replaced > $r/data/replace-me
echo child > $r/data/dir-to-file/sub/child
echo a > $r/var/deleted/a
echo b > $r/var/deleted/deeper/b
echo old > $r/etc/changed
umoci repack --refresh-bundle --image img:rich b >/dev/null
rm -r $r/var/deleted $r/data/replace-me
mkdir $r/data/replace-me
echo now-a-directory > $r/data/replace-me/inside
chmod 0600 $r/etc/target
chown 2:2 $r/etc/target
echo new > $r/etc/changed
umoci repack --image img:rich b >/dev/null
mkdir -p l3/home/user l3/data
: > l3/home/user/.wh..wh..opq
echo new > l3/home/user/new
chown -R 1000:1000 l3/home/user
chmod 0700 l3/home/user
: > l3/data/.wh.dir-to-file
echo now-a-file > l3/data/dir-to-file
tar --numeric-owner --no-recursion -C l3 -cf l3.tar home/user home/user/.wh..wh..opq home/user/new \
  data data/.wh.dir-to-file data/dir-to-file
umoci raw add-layer --image img:rich l3.tar
skopeo --insecure-policy copy -q oci:img:rich oci-archive:rich.tar:rich
