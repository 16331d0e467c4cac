#!/bin/bash
# The Debian package of the packagers' tool: cpack -G DEB in the build tree
# gives upgrade-package_VERSION_ARCH.deb with the tool, its manual page, the
# device program's, the completion and Debian's own files, never the device
# program nor a key; lintian finds no error; the tool runs from an unpacked
# copy of it.
#
#   deb_test.sh BUILD_DIR KEY_FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 key=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/upgrade-package_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { ls -l "$work/out"; echo "no single .deb"; exit 1; }
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./usr/bin/upgrade-package ./usr/share/bash-completion/completions/upgrade-package \
  ./usr/share/doc/upgrade-package/changelog.gz ./usr/share/doc/upgrade-package/copyright \
  ./usr/share/man/man1/upgrade-package.1.gz ./usr/share/man/man8/upgrade-decrypt.8.gz \
  $(cd "$top/upgrade-package/schemas" && printf './usr/share/upgrade-package/schemas/%s\n' *.schema.json) | sort)
[ "$files" = "$expected" ] || { echo "in the package: $files"; echo "expected: $expected"; exit 1; }
# Its dependencies come from the binary's own libraries.
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { dpkg-deb -f "$deb" Depends; echo "no derived dependencies"; exit 1; }

lintian --fail-on error --allow-root "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/upgrade-package" --version | grep -qx "upgrade-package [0-9.]*"
"$work/root/usr/bin/upgrade-package" encrypt --key-file "$key" "$top/examples/package" "$work/package"
"$work/root/usr/bin/upgrade-package" verify --key-file "$key" "$work/package" | grep -q "the device would hand over"
echo "deb_test: $(basename "$deb") holds what it should and runs"
