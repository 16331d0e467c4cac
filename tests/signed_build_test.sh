#!/bin/bash
# Builds upgrade-decrypt with a ring of two signing keys made here, for the
# devices named cam"x1;$(X) (a quote, make's $(...) and CMake's list
# separator, each of which a define on the command line changed) and
# releases from 2.4.9 on, then runs the signed
# build's tests against it. A third key, other, is in no ring. The keys live
# in a temporary directory and go with it; nothing is committed.
#
#   signed_build_test.sh SOURCE_DIR BUILD_DIR KEY_FILE SIGNED_TESTS [CMAKE_ARG...]
set -euo pipefail
src=$1 build=$2 key=$3 tests=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for k in signing second other; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$k.pem" 2>/dev/null
  openssl pkey -in "$work/$k.pem" -pubout -out "$work/$k.pem.pub"
done
cat "$work/signing.pem.pub" "$work/second.pem.pub" >"$work/ring.pem"
# A third key of the ring made on a SoftHSM2 token as a release key is:
# sensitive, never extractable. Its public half is read from the token.
softhsm=/usr/lib/softhsm/libsofthsm2.so
if [ -e "$softhsm" ] && command -v pkcs11-tool >/dev/null; then
  mkdir "$work/tokens"
  echo "directories.tokendir = $work/tokens" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF="$work/softhsm2.conf"
  echo 4711 >"$work/token.pin"
  softhsm2-util --init-token --free --label release --pin 4711 --so-pin 4711-so >/dev/null
  pkcs11-tool --module "$softhsm" --token-label release --login --pin 4711 --keypairgen \
    --key-type EC:prime256v1 --label signer --id 01 >/dev/null 2>&1
  pkcs11-tool --module "$softhsm" --token-label release --read-object --type pubkey --label signer \
    -o "$work/token.der" >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in "$work/token.der" -out "$work/token.pub"
  cat "$work/token.pub" >>"$work/ring.pem"
  export TOKEN_KEY="pkcs11:token=release;object=signer" TOKEN_PIN="$work/token.pin" TOKEN_PUB="$work/token.pub"
elif [ "${CI:-}" = true ]; then
  echo "signed_build_test.sh: no SoftHSM2 and pkcs11-tool (tools/install-deps installs them)" >&2
  exit 1
fi
# Only P-256 signs: the build refuses a ring that holds a key on any other curve.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1 2>/dev/null | openssl pkey -pubout -out "$work/p384.pub"
cat "$work/signing.pem.pub" "$work/p384.pub" >"$work/p384-ring.pem"
if cmake -S "$src" -B "$work/p384-build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$work/p384-ring.pem" >"$work/p384.log" 2>&1 ||
  ! tr -s ' \n' ' ' <"$work/p384.log" | grep -q "p384-ring.pem: not ECDSA P-256 public keys in PEM"; then
  cat "$work/p384.log"
  echo "signed_build_test.sh: the build took a ring with a P-384 key" >&2
  exit 1
fi
cmake -S "$src" -B "$build" -DBUILD_TESTING=OFF -DPACKAGE_KEY_FILE="$key" \
  -DPACKAGE_SIGNING_KEY="$work/ring.pem" -DPACKAGE_COMPATIBLE='cam"x1;$(X)' -DPACKAGE_MIN_VERSION=2.4.9 \
  "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j2 --target upgrade-decrypt >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
SIGNED_UPGRADE_DECRYPT="$build/upgrade-decrypt" SIGNING_KEY="$work/signing.pem" SECOND_KEY="$work/second.pem" \
  OTHER_KEY="$work/other.pem" KEY_RING="$work/ring.pem" "$tests"
