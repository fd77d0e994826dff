#!/bin/bash
# A linker launcher (CMake's CXX_LINKER_LAUNCHER): runs the link command it
# is given with gRPC, protobuf, abseil and re2 (and the small libraries gRPC
# brings: gpr, address_sorting, upb, c-ares) taken from their static
# archives, instead of the shared libraries CMake names.
#
# A program that starts for every command a person types pays for each
# shared library at every start: mapping it, its page faults and its symbol
# lookups. gRPC, protobuf and abseil are sixty of them, about 10 ms of a
# short command's start on a loaded host; linked in, they cost about 1 ms.
#
# All or nothing. A program with one of these linked in and another loaded
# shared holds two copies of what they share (abseil's, protobuf's
# registries and globals), which fail at run time in ways no link reports.
# So the link is left as CMake gave it, shared throughout, when an archive
# of one of them is missing, or when a shared library that stays in the
# link needs one of them (directly or through its own libraries); and a
# static link whose program still names one of them fails.
set -euo pipefail

family='^lib(grpc\+\+|grpc|gpr|protobuf|absl_[a-z0-9_]+|address_sorting|upb|cares|re2)$'
note() { echo "link_static_grpc.sh: $*; linked with the shared libraries" >&2; }

args=()
statics=()
others=()   # the shared libraries that stay
libdirs=()
out=""
missing=""
prev=""
for a in "$@"; do
  case "$a" in
    -L*) libdirs+=("${a#-L}") ;;
  esac
done
# Where the compiler finds a library named by -l: its path, or nothing.
find_lib() {
  local d f
  for d in "${libdirs[@]}"; do
    [ -f "$d/$1" ] && { echo "$d/$1"; return; }
  done
  f=$("$cxx" -print-file-name="$1" 2>/dev/null) || return 0
  [ "$f" != "$1" ] && [ -f "$f" ] && echo "$f"
  return 0
}
cxx=$1
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
  name=""
  dir=""
  case "$a" in
    /*.so | /*.so.*)
      dir=${a%/*}
      base=${a##*/}
      name=${base%%.so*}
      ;;
    -l*)
      name=lib${a#-l}
      ;;
  esac
  if [ -n "$name" ] && [[ $name =~ $family ]]; then
    archive=""
    if [ -n "$dir" ]; then
      [ -f "$dir/$name.a" ] && archive=$dir/$name.a
    else
      archive=$(find_lib "$name.a")
    fi
    if [ -z "$archive" ]; then
      missing="$missing $name.a"
    else
      # Each archive once: the group below resolves their order.
      seen=0
      for s in "${statics[@]}"; do [ "$s" = "$archive" ] && seen=1; done
      [ $seen = 0 ] && statics+=("$archive")
    fi
    continue
  fi
  if [ -n "$dir" ]; then
    others+=("$a")
  elif [ -n "$name" ]; then
    lib=$(find_lib "$name.so")
    [ -n "$lib" ] && others+=("$lib")
  fi
  args+=("$a")
done

if [ ${#statics[@]} -eq 0 ]; then
  exec "$@"
fi
if [ -n "$missing" ]; then
  note "no archive of${missing}"
  exec "$@"
fi
# A shared library that stays and brings in one of them, at any depth.
for lib in "${others[@]}"; do
  deps=$(ldd "$lib" 2>/dev/null | awk '{print $1}') || continue
  for dep in $deps; do
    dname=${dep##*/}
    dname=${dname%%.so*}
    if [[ $dname =~ $family ]]; then
      note "${lib##*/} needs ${dep}"
      exec "$@"
    fi
  done
done
# libgrpc's shared form brings upb itself; its archive does not.
for s in "${statics[@]}"; do
  if [ "${s##*/}" = libgrpc.a ]; then
    upb=${s%/*}/libupb.a
    have=0
    for t in "${statics[@]}"; do [ "$t" = "$upb" ] && have=1; done
    if [ $have = 0 ]; then
      if [ ! -f "$upb" ]; then
        note "no archive of libupb.a"
        exec "$@"
      fi
      statics+=("$upb")
    fi
  fi
done
"${args[@]}" -Wl,--start-group "${statics[@]}" -Wl,--end-group
# What the program still loads: none of them.
if [ -n "$out" ] && [ -f "$out" ] && command -v readelf >/dev/null; then
  while read -r needed; do
    nname=${needed%%.so*}
    if [[ $nname =~ $family ]]; then
      echo "link_static_grpc.sh: $out still needs $needed after its static link" >&2
      rm -f "$out"
      exit 1
    fi
  done < <(readelf -d "$out" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
fi
