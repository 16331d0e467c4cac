#!/bin/bash
# What configure refuses, a case a row, each in a build directory of its own
# under WORK: the message must name what is wrong.
# usage: configure_test.sh SOURCE WORK
set -uo pipefail
src=$1 work=$2
rm -rf "$work" && mkdir -p "$work"

# A static cross build for a family the suite has no emulated board for:
# the build host's own, through its compiler.
cat >"$work/host-as-target.cmake" <<'CMAKE'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
CMAKE

failed=0
refused() {
  local name=$1 expect=$2
  shift 2
  if cmake -S "$src" -B "$work/$name" "$@" >"$work/$name.log" 2>&1; then
    echo "$name: configured; expected: $expect"
    failed=1
  elif ! tr -s ' \n' ' ' <"$work/$name.log" | grep -qF -- "$expect"; then
    echo "$name: refused without: $expect"
    cat "$work/$name.log"
    failed=1
  fi
}

# A setting misspelt: without the check, an unsigned device would be built.
refused misspelt-setting "PACKAGE_SIGNNG_KEY: no such setting; the build knows PACKAGE_KEY_FILE, PACKAGE_SIGNING_KEY" \
  -DPACKAGE_SIGNNG_KEY=/dev/null
refused unknown-board "no emulated board for $(gcc -print-multiarch)" \
  -DCMAKE_TOOLCHAIN_FILE="$work/host-as-target.cmake" -DUPGRADE_STATIC=ON
# A floor the program would not parse: the device would refuse every package.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -out "$work/ring.pem"
for floor in 2.5.0-rc.01 2.5.0- 2.5.0-a.b.c.d.e.f.g.h.i 2.04.1; do
  refused "floor-$floor" "PACKAGE_MIN_VERSION $floor: not a version such as 2.4.1 or 2.5.0-rc1" \
    -DPACKAGE_SIGNING_KEY="$work/ring.pem" -DPACKAGE_MIN_VERSION="$floor"
done
exit $failed
