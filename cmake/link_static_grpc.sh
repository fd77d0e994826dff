#!/bin/bash
# A linker launcher (CMake's CXX_LINKER_LAUNCHER): runs the link command it
# is given with gRPC, protobuf and abseil (and the small libraries gRPC
# brings: address_sorting, upb, c-ares) taken from their static archives
# where the system has them, instead of the shared libraries CMake names.
#
# A program that starts for every command a person types pays for each
# shared library at every start: mapping it, its page faults and its symbol
# lookups. gRPC, protobuf and abseil are sixty of them, about 10 ms of a
# short command's start on a loaded host; linked in, they cost about 1 ms.
#
# The libraries that are not archived here stay shared, so the result
# still links wherever the shared build does.
set -euo pipefail
args=()
statics=()
grpc=0
for a in "$@"; do
  case "$a" in
    /*.so | /*.so.*)
      dir=${a%/*}
      base=${a##*/}
      name=${base%%.so*}
      if [[ $name =~ ^lib(grpc\+\+|grpc|gpr|protobuf|absl_[a-z0-9_]+|address_sorting|upb|cares)$ ]] &&
        [ -f "$dir/$name.a" ]; then
        [ "$name" = libgrpc ] && grpc=1
        statics+=("$dir/$name.a")
        continue
      fi
      ;;
  esac
  args+=("$a")
done
if [ ${#statics[@]} -eq 0 ]; then
  exec "${args[@]}"
fi
# libgrpc's shared form brings upb itself; its archive does not.
if [ $grpc = 1 ]; then
  for d in "${statics[@]}"; do
    upb=${d%/*}/libupb.a
    [ -f "$upb" ] && statics+=("$upb")
    break
  done
fi
exec "${args[@]}" -Wl,--start-group "${statics[@]}" -Wl,--end-group
