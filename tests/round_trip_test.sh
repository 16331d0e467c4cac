#!/bin/bash
# The packagers' tool where a packager would run a build of it that no other
# test covers (an arm64 machine, a build against libcrypto 1.0.2): the sample
# package encrypted, verified, signed, verified with the public key alone,
# extracted, and what comes out is the sample, byte for byte and mode for
# mode. A build without token support says so when a token's key is named.
#
#   round_trip_test.sh SOURCE_DIR KEY_FILE TOKENS TOOL [EMULATOR...]
#
# TOKENS is "tokens" or "no-tokens": what this build of the tool was made
# with. TOOL runs under EMULATOR's words, if any.
set -euo pipefail
src=$1 key=$2 tokens=$3
shift 3
tool=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "round_trip_test: $*" >&2; exit 1; }

"${tool[@]}" encrypt --key-file "$key" "$src/examples/package" "$work/pkg" >/dev/null
"${tool[@]}" verify --key-file "$key" "$work/pkg" >"$work/verify.out"
grep -q "hand over" "$work/verify.out" || { cat "$work/verify.out"; fail "verify does not hand the sample over"; }

status=0
"${tool[@]}" sign --sign-key 'pkcs11:token=release;object=signer' "$work/pkg" 2>"$work/token.err" || status=$?
[ "$status" -ne 0 ] || fail "sign with a token's key in an empty configuration succeeded"
if [ "$tokens" = no-tokens ]; then
  grep -q "without token support" "$work/token.err" || { cat "$work/token.err"; fail "a build without tokens does not say so"; }
elif grep -q "without token support" "$work/token.err"; then
  fail "a build with token support says it has none"
fi

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/signing.pem" 2>/dev/null
openssl pkey -in "$work/signing.pem" -pubout -out "$work/signing.pub"
"${tool[@]}" sign --key-file "$key" --version 1.0 --sign-key "$work/signing.pem" "$work/pkg" >/dev/null
"${tool[@]}" verify --json --pubkey "$work/signing.pub" "$work/pkg" >"$work/signed.json"
grep -q '"status": *0' "$work/signed.json" || { cat "$work/signed.json"; fail "the signed sample does not verify"; }

"${tool[@]}" extract --key-file "$key" "$work/pkg" "$work/out" >/dev/null
diff -r "$src/examples/package" "$work/out" || fail "extract does not give back the sample"
modes() { (cd "$1" && find . -printf '%p %m %y\n' | sort); }
[ "$(modes "$src/examples/package")" = "$(modes "$work/out")" ] || fail "extract does not give back the sample's modes"
echo "round trip: encrypt, verify, sign, verify --pubkey, extract ($tokens)"
