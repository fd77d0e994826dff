#!/bin/bash
# hullbayctl's static link of gRPC, protobuf, abseil and re2: all or
# nothing (cmake/link_static_grpc.sh).
#
# Usage: static_link_test.sh LAUNCHER HULLBAYCTL STATIC(ON|OFF)
#   1. The program this build made loads none of them as shared libraries
#      (when linked statically), so no second copy can come in.
#   2. The launcher, given a fake link command: every library swapped for
#      its archive when all archives exist; the command left as it is when
#      one archive is missing, or when a shared library that stays needs
#      one of them.
set -euo pipefail
launcher=$1 bin=$2 static=$3
fail=0
family='(grpc|gpr|absl|protobuf|upb|re2|cares|address_sorting)'

needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$static" = ON ]; then
  bad=$(grep -E "^lib$family" <<<"$needed" || true)
  if [ -n "$bad" ]; then
    echo "FAIL: $bin loads shared: $bad"
    fail=1
  fi
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The "linker": records its arguments, one a line.
cat >"$dir/ld" <<'EOF'
#!/bin/bash
printf '%s\n' "$@" >"$(dirname "$0")/args"
EOF
chmod +x "$dir/ld"
mkdir "$dir/lib"
for n in libgrpc libgpr libprotobuf libabsl_base libupb libre2; do
  : >"$dir/lib/$n.so"
  : >"$dir/lib/$n.a"
done
# A shared library of another kind that needs abseil's shared one.
printf 'int uses(void) { return 0; }\n' >"$dir/uses.c"
absl=$(ls /usr/lib/*/libabsl_base.so 2>/dev/null | head -1 || true)
if [ -n "$absl" ]; then
  cc -shared -fPIC -o "$dir/lib/libuses.so" "$dir/uses.c" -Wl,--no-as-needed "$absl"
fi
: >"$dir/lib/libplain.so"

link() {
  rm -f "$dir/args"
  "$launcher" "$dir/ld" main.o -o "$dir/prog" "$@"
  cat "$dir/args"
}
expect() {  # what, want (grep -x pattern), output
  if ! grep -qx -- "$2" <<<"$3"; then
    echo "FAIL: $1: no line $2 in:"
    echo "$3"
    fail=1
  fi
}
refuse() {
  if grep -qx -- "$2" <<<"$3"; then
    echo "FAIL: $1: line $2 in:"
    echo "$3"
    fail=1
  fi
}

L=$dir/lib
all=$(link "$L/libgrpc.so" "$L/libprotobuf.so" "$L/libabsl_base.so" "-L$L" -lre2 "$L/libplain.so")
expect "all archives" "$L/libgrpc.a" "$all"
expect "all archives" "$L/libabsl_base.a" "$all"
expect "all archives" "$L/libre2.a" "$all"
expect "all archives: upb beside grpc" "$L/libupb.a" "$all"
expect "all archives: the others stay" "$L/libplain.so" "$all"
refuse "all archives" "$L/libgrpc.so" "$all"
refuse "all archives" "-lre2" "$all"

rm "$L/libabsl_base.a"
one=$(link "$L/libgrpc.so" "$L/libprotobuf.so" "$L/libabsl_base.so" 2>"$dir/err")
expect "one archive missing" "$L/libgrpc.so" "$one"
expect "one archive missing" "$L/libabsl_base.so" "$one"
refuse "one archive missing" "$L/libgrpc.a" "$one"
grep -q "no archive of libabsl_base.a" "$dir/err" || { echo "FAIL: not said: $(cat "$dir/err")"; fail=1; }
: >"$L/libabsl_base.a"

if [ -f "$L/libuses.so" ]; then
  needs=$(link "$L/libgrpc.so" "$L/libabsl_base.so" "$L/libuses.so" 2>"$dir/err")
  expect "a shared library needs abseil" "$L/libgrpc.so" "$needs"
  refuse "a shared library needs abseil" "$L/libgrpc.a" "$needs"
  grep -q "libuses.so needs libabsl_base" "$dir/err" || { echo "FAIL: not said: $(cat "$dir/err")"; fail=1; }
else
  echo "no shared abseil here: the case of a library that needs it is skipped"
fi

[ $fail = 0 ] && echo "static link: all or nothing"
exit $fail
