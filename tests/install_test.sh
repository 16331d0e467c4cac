#!/bin/bash
# cmake --install into a temporary DESTDIR under a prefix of its own: by
# default the packager's tool in bin, both manual pages and the tool's bash
# completion, and no device program; with --component device, the device
# program in sbin; no key file anywhere;
# then both run from there on the sample package, the device program in the
# sandbox; the manual pages and the completion as a user meets them. Exit 77
# (skipped) when the sandbox cannot run here, outside CI.
#
#   install_test.sh BUILD_DIR KEY_FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 key=$2
skip() {
  [ "${CI:-}" = true ] && { echo "install_test: $1" >&2; exit 1; }
  echo "install_test: skipped: $1"; exit 77
}
[ "$(id -u)" = 0 ] || skip "the sandbox needs root for its mount namespace"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=/opt/upgrade
DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log"
root="$work/dest$prefix"

installed=$(cd "$work/dest" && find . -type f -o -type l | sort)
expected=$(printf '%s\n' ./opt/upgrade/bin/upgrade-package \
  ./opt/upgrade/share/bash-completion/completions/upgrade-package \
  ./opt/upgrade/share/man/man1/upgrade-package.1.gz ./opt/upgrade/share/man/man8/upgrade-decrypt.8.gz \
  $(cd "$top/upgrade-package/schemas" && printf './opt/upgrade/share/upgrade-package/schemas/%s\n' *.schema.json) | sort)
[ "$installed" = "$expected" ] || { echo "installed: $installed"; echo "expected: $expected"; exit 1; }
DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" --component device >>"$work/install.log"
installed=$(cd "$work/dest" && find . -type f -o -type l | sort)
expected=$(printf '%s\n%s\n' "$expected" ./opt/upgrade/sbin/upgrade-decrypt | sort)
[ "$installed" = "$expected" ] || { echo "with the device: $installed"; echo "expected: $expected"; exit 1; }
# The key reaches the device program only as tables; no file holds its text.
read -r -d '' hexkey hexiv <"$key" || true
if grep -rqiF -e "$hexkey" -e "$hexiv" "$work/dest"; then echo "the key's text was installed"; exit 1; fi

# The manual pages read without a warning; the completion offers the verbs.
for page in "$root"/share/man/man*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done
offered=$(bash -c 'source "$1"; COMP_WORDS=(upgrade-package ver); COMP_CWORD=1; _upgrade_package; echo "${COMPREPLY[*]}"' \
  _ "$root/share/bash-completion/completions/upgrade-package")
[ "$offered" = verify ] || { echo "completing 'upgrade-package ver' offered: $offered"; exit 1; }
# Every option a verb's --help names, the completion offers.
for verb in encrypt verify extract sign key-id; do
  for opt in $("$root/bin/upgrade-package" "$verb" --help | grep -oE '^  --[a-z0-9-]+'); do
    offered=$(bash -c 'source "$1"; COMP_WORDS=(upgrade-package "$2" "$3"); COMP_CWORD=2; _upgrade_package
      printf "%s\n" "${COMPREPLY[@]}"' _ "$root/share/bash-completion/completions/upgrade-package" "$verb" "$opt")
    grep -qx -- "$opt" <<<"$offered" || { echo "completing 'upgrade-package $verb $opt' offered: $offered"; exit 1; }
  done
done
# A name with a blank is offered whole.
mkdir -p "$work/names/with blank"
offered=$(cd "$work/names" && bash -c 'source "$1"; COMP_WORDS=(upgrade-package verify wi); COMP_CWORD=2
  _upgrade_package; printf "%s|" "${COMPREPLY[@]}"' _ "$root/share/bash-completion/completions/upgrade-package")
[ "$offered" = "with blank|" ] || { echo "completing 'upgrade-package verify wi' offered: $offered"; exit 1; }

"$root/bin/upgrade-package" encrypt --key-file "$key" "$top/examples/package" "$work/package"
"$root/bin/upgrade-package" verify --key-file "$key" "$work/package"
"$top/tests/sandbox.sh" "$work/package" "$work/result" -- "$root/sbin/upgrade-decrypt"
status=$(cat "$work/result/status")
[ "$status" = 0 ] || { echo "upgrade-decrypt from $root/sbin: status $status"; cat "$work/result/stdout" "$work/result/stderr"; exit 1; }
grep -q "patch: camera-app 2.4.1 is ready" "$work/result/stdout" || { cat "$work/result/stdout"; exit 1; }
diff -r "$top/examples/package" "$work/result/ramdisk" --exclude=installed
echo "install_test: both programs ran from $root"
