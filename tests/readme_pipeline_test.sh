#!/bin/bash
# Runs README's walk through signing in a release pipeline as written: its
# commands, from the checkout, with this build's upgrade-package.
#
#   readme_pipeline_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
commands=$(awk '/^### Signing in a release pipeline/ { on = 1; next }
                on && /^#/ { exit }
                on && /^    / { print substr($0, 5) }' "$src/README.md")
[ -n "$commands" ] || { echo "readme_pipeline_test.sh: no commands in README's section" >&2; exit 1; }
if ! command -v softhsm2-util >/dev/null || ! command -v pkcs11-tool >/dev/null; then
  [ "${CI:-}" = true ] && { echo "readme_pipeline_test.sh: no SoftHSM2 or opensc" >&2; exit 1; }
  echo "skipped: no SoftHSM2 or opensc (tools/install-deps installs them)"
  exit 0
fi
# The section's build directory is this build.
cd "$src"
bash -euo pipefail -c "${commands//\$PWD\/build/$build}"
