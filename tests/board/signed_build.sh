#!/bin/bash
# Builds the board's upgrade-decrypt with a ring of two signing keys made
# here, for the devices named board-armhf and releases from 2.4.9 on, for
# the board's signed scenarios: OUT/keys/signing.pem and OUT/keys/second.pem
# (the packager's halves) and OUT/build/upgrade-decrypt. The keys stay in
# the build tree; nothing is committed.
#
#   signed_build.sh SOURCE_DIR OUT KEY_FILE [CMAKE_ARG...]
set -euo pipefail
src=$1 out=$2 key=$3
shift 3
mkdir -p "$out/keys"
for k in signing second; do
  if [ ! -s "$out/keys/$k.pem.pub" ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/keys/$k.pem" 2>/dev/null
    openssl pkey -in "$out/keys/$k.pem" -pubout -out "$out/keys/$k.pem.pub"
  fi
done
cat "$out/keys/signing.pem.pub" "$out/keys/second.pem.pub" >"$out/keys/ring.pem"
cmake -S "$src" -B "$out/build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$out/keys/ring.pem" -DPACKAGE_COMPATIBLE=board-armhf -DPACKAGE_MIN_VERSION=2.4.9 \
  "$@" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" -j2 --target upgrade-decrypt >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
