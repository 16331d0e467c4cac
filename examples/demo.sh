#!/bin/bash
# The whole upgrade on the sample package: build, encrypt it with the
# development key, verify it as the packager would before shipping, lay it on
# a RAM disk in a private mount namespace with
# stand-ins for the device's services and launchers, run the real
# upgrade-decrypt, and show what happened. Run as root; the host's
# /mnt/ramdisk, services and processes are never touched.
#
# DEMO_DECRYPT replaces the upgrade-decrypt that runs, for instance with a
# cross build under qemu-user: DEMO_DECRYPT="qemu-arm build-armhf/upgrade-decrypt"
# (built with the development key). The exit status says whether every file
# came back equal to the sample.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-demo   # its own, built with the development key the sample is encrypted with
key=$top/keys/development.key
sample=$top/examples/package

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== building upgrade-decrypt and upgrade-package in $build"
{ cmake -S "$top" -B "$build" -DPACKAGE_KEY_FILE="$key" && cmake --build "$build" -j2 --target upgrade-decrypt upgrade-package; } \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
echo "== encrypting $sample with the public development key"
"$build/upgrade-package" encrypt --key-file "$key" "$sample" "$work/package"
echo "== what the device will do with it, told before shipping"
"$build/upgrade-package" verify --key-file "$key" "$work/package" | sed 's/^/  /'

# Stand-ins that only tell what the device would have had done to it.
mkdir "$work/bin" "$work/init.d"
printf '#!/bin/sh\necho "killall $*" >>%s/actions\n' "$work" >"$work/bin/killall"
for service in $(sed -n 's/^SERVICE(\(.*\))$/\1/p' "$top/include/device_software.def"); do
  printf '#!/bin/sh\necho "/etc/init.d/%s $1" >>%s/actions\n' "$service" "$work" >"$work/init.d/$service"
done
chmod 755 "$work/bin/killall" "$work"/init.d/*

files=$(cd "$sample" && find . -type f | sed 's|^\./||' | sort)
size() { stat -c %s "$1"; }

echo "== the package on the RAM disk, as the front end unpacked it"
for f in $files; do printf '  %-28s %6s bytes\n' "$f" "$(size "$work/package/$f")"; done

echo "== upgrade-decrypt"
"$top/tests/sandbox.sh" --bin "$work/bin" --init-d "$work/init.d" \
  "$work/package" "$work/result" -- ${DEMO_DECRYPT:-"$build/upgrade-decrypt"}
echo "-- the device prepared by it (stand-ins):"
sed 's/^/  /' "$work/actions"
echo "-- its output, and the check and patch scripts' that it handed over to:"
sed 's/^/  /' "$work/result/stdout"
[ -s "$work/result/stderr" ] && { echo "-- standard error:"; sed 's/^/  /' "$work/result/stderr"; }
status=$(cat "$work/result/status")
echo "-- exit status: $status"

echo "== the RAM disk afterwards, against the sample"
same=0
for f in $files; do
  verdict="differs from the sample"
  if cmp -s "$sample/$f" "$work/result/ramdisk/$f"; then verdict="equals the sample"; else same=1; fi
  printf '  %-28s %6s bytes  %s\n' "$f" "$(size "$work/result/ramdisk/$f")" "$verdict"
done
[ "$status" = 0 ] && [ $same = 0 ] && echo "== upgrade done" || { echo "== upgrade FAILED"; exit 1; }
