#!/bin/bash
# Builds upgrade-decrypt with a signing key made here, then runs the signed
# build's tests against it. The keys live in a temporary directory and go
# with it; nothing is committed.
#
#   signed_build_test.sh SOURCE_DIR BUILD_DIR KEY_FILE SIGNED_TESTS [CMAKE_ARG...]
set -euo pipefail
src=$1 build=$2 key=$3 tests=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for k in signing other; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$k.pem" 2>/dev/null
  openssl pkey -in "$work/$k.pem" -pubout -out "$work/$k.pem.pub"
done
# Only P-256 signs: the build refuses a key on any other curve.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1 2>/dev/null | openssl pkey -pubout -out "$work/p384.pub"
if cmake -S "$src" -B "$work/p384-build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$work/p384.pub" >"$work/p384.log" 2>&1 ||
  ! tr -s ' \n' ' ' <"$work/p384.log" | grep -q "p384.pub: not an ECDSA P-256 public key in PEM"; then
  cat "$work/p384.log"
  echo "signed_build_test.sh: the build took a P-384 key" >&2
  exit 1
fi
cmake -S "$src" -B "$build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$work/signing.pem.pub" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j2 --target upgrade-decrypt >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
SIGNED_UPGRADE_DECRYPT="$build/upgrade-decrypt" SIGNING_KEY="$work/signing.pem" OTHER_KEY="$work/other.pem" "$tests"
