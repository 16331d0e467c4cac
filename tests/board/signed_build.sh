#!/bin/bash
# Builds the board's upgrade-decrypt with a signing key made here, for the
# board's signed scenarios: OUT/keys/signing.pem (the packager's half) and
# OUT/build/upgrade-decrypt. The keys stay in the build tree; nothing is
# committed.
#
#   signed_build.sh SOURCE_DIR OUT KEY_FILE [CMAKE_ARG...]
set -euo pipefail
src=$1 out=$2 key=$3
shift 3
mkdir -p "$out/keys"
if [ ! -s "$out/keys/signing.pem.pub" ]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/keys/signing.pem" 2>/dev/null
  openssl pkey -in "$out/keys/signing.pem" -pubout -out "$out/keys/signing.pem.pub"
fi
cmake -S "$src" -B "$out/build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$out/keys/signing.pem.pub" "$@" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" -j2 --target upgrade-decrypt >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
