#!/bin/bash
# One upgrade on an emulated board, as the device runs it: Debian's kernel
# for the board, busybox-static as the whole userland, the static
# upgrade-decrypt started by a launcher of include/device_software.def, a
# package made by upgrade-package. Builds the initramfs, boots it under
# qemu-system, and checks the report that the board's /init prints.
#
#   board_test.sh ARCH DECRYPT PACKAGE_TOOL KEY_FILE SCENARIO
#
# ARCH is the board: armhf (qemu's ARMv7 virt board, two cores), arm64 (the
# virt board with two Cortex-A53 cores) or mipsel (Malta, 32-bit
# little-endian MIPS, one core). DECRYPT is the static upgrade-decrypt built for
# it; PACKAGE_TOOL the command that runs upgrade-package (with its emulator,
# if any); KEY_FILE the key both were built for. Scenarios:
#   pipe           the launcher reads the program's output through a pipe
#   pipe-failing   the same, and files that fail, enough to fill the buffer
#   log            the launcher sends the output to a log file; files fail
#   stderr-closed  the launcher closed standard error; the flash image fails
#   onvif          IS_ONVIF=1: the launchers stay, the reader stays; files fail
#   check-fails    the check script fails: no patch
#   decrypt-only   -d: no script runs
#   core           IS_ONVIF=1, and the launcher forces a core dump while a file is
#                  decrypted: none is written
#   truncated      IS_ONVIF=1, and the launcher shortens a file while it is
#                  decrypted: that file fails alone
#   cores          IS_ONVIF=1, -d on a 48 MiB flash image, first held to one
#                  CPU (taskset), then on a fresh copy with both: the same
#                  bytes; prints the times and their ratio
# With a DECRYPT built with a ring of SIGNING_KEY's and SECOND_KEY's public
# halves (the environment's), for board-armhf and releases from 2.4.9 on, a
# package signed for it, unpacked as uid 65534, and that user's writer
# (FRONT_END_WRITER, tests/package/front_end_writer.cpp) at work beside it:
#   signed-slice-iv  changes the block before the flash image's last slice (of
#                    two, on two cores) before the run, puts it back once
#                    decryption began: refused
#   signed-pin       the writer pins setup/check's first page with an io_uring
#                    fixed buffer before the run, and writes a script of its
#                    own into the page through the pin once the page changes
#                    (or check has run): the package installs, its own check runs
#   signed-rename    signed with the ring's second key, a pre-release above
#                    the floor (2.5.0-rc1); the writer moves setup/patch aside
#                    once it was verified, lays its own: denied, and the
#                    package installs
#   signed-old       no writer, the package's version 2.4.8: refused before
#                    the preparation
#   signed-rc        the same for 2.4.9-rc1, a pre-release of the floor,
#                    which comes before it
#   signed-exchange  the writer exchanges setup/ with a decoy once the
#                    archive is deleted, held on the decoy's inode lock:
#                    refused, and the package installs
#   signed-exchange-flash  the same for flash.bin, on a root the writer's
#                    group may write
#   signed-exchange-before  the writer's exchange of setup/ is queued before
#                    the upgrade starts: it ends first, the device finds the
#                    decoy (or the writer's link at setup) and refuses
#   signed-setgid    the root set-group-ID (2775, root's, the writer's group
#                    may write), the launcher's umask 002; the patch makes
#                    installed/bin/camera-app and runs it; the writer moves
#                    installed/bin aside once it exists: denied, and the
#                    patch runs its own camera-app
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: board_test.sh ARCH DECRYPT PACKAGE_TOOL KEY_FILE SCENARIO" >&2; exit 2; }
arch=$1 decrypt=$2 package_tool=$3 key_file=$4 scenario=$5
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cache=$(bash "$source_dir/tools/board-cache" dir "$arch")
case $arch in
    armhf) qemu=(qemu-system-arm -M virt -smp 2 -m 512M) console=ttyAMA0 ;;
    arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a53 -smp 2 -m 512M) console=ttyAMA0 ;;
    mipsel) qemu=(qemu-system-mipsel -M malta -vga none -m 256M) console=ttyS0 ;;
esac

# Skipped (CTest's code 77) with one line only outside CI.
unavailable() {
    if [ "${CI:-}" = true ]; then echo "board: $1" >&2; exit 1; fi
    echo "board: skipped: $1"
    exit 77
}
command -v "${qemu[0]}" >/dev/null || unavailable "no ${qemu[0]} (tools/install-deps installs it)"
command -v cpio >/dev/null || unavailable "no cpio (tools/install-deps installs it)"
[ -e "$cache/vmlinuz" ] && [ -x "$cache/root/bin/busybox" ] ||
    unavailable "no board kernel and busybox in $cache (tools/board-cache fetch $arch)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "board $scenario: $*" >&2; failed=1; }
failed=0

# The device's software set, named once in include/device_software.def.
names() { sed -n "s/^$1(\(.*\))\$/\1/p" "$source_dir/include/device_software.def"; }
daemon=$(names EVENT_DAEMON)
mapfile -t services < <(names SERVICE)
mapfile -t launchers < <(names LAUNCHER)
launcher=${launchers[0]}

# --- the plain package, and what the RAM disk must hold afterwards
plain=$work/plain
cp -a "$source_dir/examples/package" "$plain"
rm -f "$plain/flash.bin"
check_status=0
[ "$scenario" = check-fails ] && check_status=1
# The scripts write to their standard output first, and note last, outside
# the package, that they got to their end, their standard input and the
# signals they ignore.
# In signed-setgid the patch makes installed/bin/camera-app in the root, and
# then runs it.
installs=""
[ "$scenario" = signed-setgid ] && installs='mkdir -p /mnt/ramdisk/installed/bin
printf "#!/bin/sh\necho camera-app genuine\n" >/mnt/ramdisk/installed/bin/camera-app
chmod 755 /mnt/ramdisk/installed/bin/camera-app
sleep 1
/mnt/ramdisk/installed/bin/camera-app >>/var/log/camera-app'
for script in check patch; do
    status=0 made=""
    [ $script = check ] && status=$check_status
    [ $script = patch ] && made=$installs
    cat >"$plain/setup/$script" <<EOF
#!/bin/sh
echo "$script ran"
echo "$script says more"
ignored=\$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/\$\$/status)
signals=default
[ \$((0x\$ignored & 0x1001)) = 0 ] || signals=ignored  # SIGHUP, SIGPIPE
echo "$script stdin=\$(readlink /proc/\$\$/fd/0) hup,pipe=\$signals" >>/var/log/scripts
$made
exit $status
EOF
    chmod 755 "$plain/setup/$script"
done
mkdir -p "$plain/setup/lib/deep"
head -c 5000 /dev/urandom >"$plain/setup/app.bin"
head -c 777 /dev/urandom >"$plain/setup/lib/deep/lib.so"
big_size=$((3 * 1024 * 1024 + 5))
case $scenario in core | truncated) big_size=$((24 * 1024 * 1024)) ;; esac  # long enough to be caught at it
# In the ONVIF path the launchers stay: those of core and truncated are there
# to act on the program while it decrypts.
case $scenario in onvif | core | truncated | cores) onvif=1 ;; *) onvif=0 ;; esac
head -c $big_size /dev/urandom >"$plain/setup/big"
flash_size=$((2 * 1024 * 1024 + 100))
[ "$scenario" = cores ] && flash_size=$((48 * 1024 * 1024 + 100))
case $scenario in signed-*) signed=1 flash_size=$((8 * 1024 * 1024 + 100)) ;; *) signed=0 ;; esac
head -c $flash_size /dev/urandom >"$plain/flash.bin"

package=$work/root/package
mkdir -p "$work/root"
if [ $signed = 1 ]; then
    chmod -R go-w "$plain"
    sign_key=$SIGNING_KEY version=2.4.9
    case $scenario in
        signed-rename) sign_key=$SECOND_KEY version=2.5.0-rc1 ;;
        signed-old) version=2.4.8 ;;
        signed-rc) version=2.4.9-rc1 ;;
    esac
    $package_tool encrypt --key-file "$key_file" --sign-key "$sign_key" --compatible board-armhf \
        --version $version "$plain" "$package"
else
    $package_tool encrypt --key-file "$key_file" "$plain" "$package"
fi
echo "the archive" >"$package/flash.pkg"
expected=$work/expected
cp -a "$plain" "$expected"

# Failing files, encrypted with openssl's own command, placed as they are:
# the RAM disk must keep them byte for byte.
read -r -d '' key iv _ <"$key_file" || true  # up to the end of the file
openssl_encrypt() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" -nosalt; }
# Flips the lowest bit of the byte at offset $2 of file $1. In CBC that bit
# of the next block's plaintext flips: in the block before the last, the
# padding goes wrong.
flip() {
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1")
    printf "\\$(printf %o $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
place() { cat >"$package/$1"; cp -a "$package/$1" "$expected/$1"; }
named=()  # failures whose message names the file; the library's name none
case $scenario in pipe-failing | log | onvif) with_failures=1 ;; *) with_failures=0 ;; esac
if [ $with_failures = 1 ]; then
    ln -s app.bin "$package/setup/link"
    ln -s app.bin "$expected/setup/link"
    { head -c 100 /dev/urandom | openssl_encrypt; echo -n x; } | place setup/wrong-length
    head -c 100 /dev/urandom | openssl_encrypt >"$work/corrupt"
    flip "$work/corrupt" 95
    place setup/corrupt-end <"$work/corrupt"
    mkdir "$package/setup/empty" "$expected/setup/empty"
    # About a hundred messages: standard output's buffer fills mid-walk.
    for i in $(seq 120); do place "setup/empty/$i" </dev/null; done
    named=(setup/link setup/empty/1 setup/empty/120)
fi
if [ "$scenario" = stderr-closed ]; then
    # 48 bytes of ciphertext whose padding is wrong, and the trailer.
    head -c 40 /dev/urandom | openssl_encrypt >"$work/flash"
    flip "$work/flash" 31
    { cat "$work/flash"; echo -n TRAILER!; } | place flash.bin
fi
rm -f "$expected/flash.pkg"
expected_files=$(cd "$expected" && {
    find . -type l | LC_ALL=C sort | while read -r f; do echo "link $f -> $(readlink "$f")"; done
    find . -type f | LC_ALL=C sort | while read -r f; do echo "file $(sha256sum <"$f" | cut -d' ' -f1) $f"; done
})

# --- the board's root
root=$work/root
mkdir -p "$root/bin" "$root/usr/bin" "$root/usr/sbin" "$root/etc/init.d" "$root/proc" "$root/dev" "$root/sys" "$root/var"
cp "$cache/root/bin/busybox" "$root/bin/busybox"
cp "$decrypt" "$root/usr/bin/upgrade-decrypt"
cp "$here/init" "$root/init"
writer=""
if [ $signed = 1 ]; then
    cp "$FRONT_END_WRITER" "$root/usr/bin/front_end_writer"
    # The block before the second of two slices (48 lanes on block
    # boundaries; the second slice begins at lane 24).
    blocks=$((flash_size / 16 + 1))
    before_second=$((blocks * 24 / 48 * 16 - 16))
    case $scenario in
        signed-slice-iv) writer="slice-iv /mnt/ramdisk/flash.bin $before_second" ;;
        signed-pin) writer="pin /mnt/ramdisk/setup/check /var/log/scripts" ;;
        signed-rename) writer="rename /mnt/ramdisk/setup patch /mnt/ramdisk/flash.bin" ;;
        signed-exchange) writer="exchange /mnt/ramdisk setup archive" ;;
        signed-exchange-flash) writer="exchange /mnt/ramdisk flash.bin archive" ;;
        signed-exchange-before) writer="exchange /mnt/ramdisk setup before" ;;
        signed-setgid) writer="replace-bin /mnt/ramdisk /mnt/ramdisk/installed/bin/camera-app" ;;
    esac
fi
for service in "${services[@]}"; do
    printf '#!/bin/sh\necho "%s $1" >>/var/log/services\n' "$service" >"$root/etc/init.d/$service"
done
running=("$daemon" "${launchers[@]:1}")
for name in "${running[@]}"; do
    printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$root/usr/sbin/$name"
done
reader='while IFS= read -r line; do echo "$line" >>/var/log/launcher; done'
case $scenario in
    core) start='cd /var/core && ulimit -c unlimited
upgrade-decrypt "$@" & pid=$!
while ! grep -q /mnt/ramdisk/setup/big /proc/$pid/maps 2>/dev/null; do :; done
kill -ABRT $pid; wait $pid; echo $? >/var/log/killed' ;;
    truncated) start="upgrade-decrypt \"\$@\" 2>&1 | $reader &
while ! grep -q /mnt/ramdisk/setup/big /proc/\$(pidof upgrade-decrypt)/maps 2>/dev/null; do :; done
truncate -s 4096 /mnt/ramdisk/setup/big; wait" ;;
    log | signed-*) start='upgrade-decrypt "$@" >/var/log/upgrade.log 2>&1' ;;
    # Seconds from /proc/uptime around each run; between them the package
    # laid out again as it came.
    cores) start='now() { cut -d" " -f1 /proc/uptime; }
t0=$(now); taskset 1 upgrade-decrypt "$@" >/dev/null 2>&1; t1=$(now)
echo "one $(sha256sum </mnt/ramdisk/flash.bin | cut -d" " -f1)" >>/var/log/cores
rm -rf /mnt/ramdisk/* && cp -a /package/. /mnt/ramdisk/
t2=$(now); upgrade-decrypt "$@" >/dev/null 2>&1; t3=$(now)
echo "cpus $(nproc) seconds $t0 $t1 $t2 $t3" >>/var/log/cores' ;;
    stderr-closed) start="upgrade-decrypt \"\$@\" 2>&- | $reader" ;;
    *) start="upgrade-decrypt \"\$@\" 2>&1 | $reader" ;;
esac
cat >"$root/usr/sbin/$launcher" <<EOF
#!/bin/sh
# Starts the upgrade as a web upgrade handler starts a child.
echo \$\$ >/var/run/launcher.sid
$start
echo finished >/var/log/launcher-end
EOF
chmod 755 "$root"/usr/sbin/* "$root"/etc/init.d/*
args=""
env=""
case $scenario in decrypt-only | cores) args=-d ;; esac
[ $onvif = 1 ] && env="export IS_ONVIF=1"
[ "$scenario" = cores ] && env="$env
RAMDISK_SIZE=128M"
cat >"$root/scenario" <<EOF
LAUNCHER=$launcher
RUNNING="${running[*]}"
ARGS=$args
WRITER="$writer"
GROUP_ROOT=$(case $scenario in signed-exchange-flash | signed-setgid) echo 1 ;; esac)
ROOT_MODE=$([ "$scenario" = signed-setgid ] && echo 2775)
LAUNCHER_UMASK=$([ "$scenario" = signed-setgid ] && echo 002)
$env
EOF
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd"

# --- boot
# cryptomgr.notests: the kernel's self-tests of its own ciphers take a
# second of each boot under emulation; the device uses none of them.
if ! timeout 150 "${qemu[@]}" -nographic -no-reboot -nic none \
        -kernel "$cache/vmlinuz" -initrd "$work/initrd" \
        -append "console=$console rdinit=/init panic=-1 quiet cryptomgr.notests" </dev/null >"$work/console" 2>&1; then
    echo "board $scenario: the board did not power off in time; its console:" >&2
    tail -n 40 "$work/console" >&2
    exit 1
fi
report=$(tr -d '\r' <"$work/console" | sed -n '/^=== report$/,/^=== end$/p')
[ -n "$report" ] || { echo "board $scenario: no report; console:" >&2; tail -n 40 "$work/console" >&2; exit 1; }
has() { grep -qxF -- "$1" <<<"$report" || fail "missing: $1"; }
lacks() { ! grep -qxF -- "$1" <<<"$report" || fail "unexpected: $1"; }
lines() { sed -n "s/^$1: //p" <<<"$report"; }

# --- what the device shows
lacks "still running"
if [ "$scenario" = signed-old ] || [ "$scenario" = signed-rc ]; then
    # Refused before the preparation: nothing stopped, ended or deleted.
    has "upgrade.log: Package version too old: /mnt/ramdisk/package.sig (found $version, wanted 2.4.9 or later)"
    has "archive kept"
    for name in "${launchers[@]:1}" "$daemon"; do has "alive $name"; done
    [ -z "$(lines services)$(lines scripts)" ] || fail "services or scripts ran: $(lines services)$(lines scripts)"
    [ "$(grep ' ./flash.bin$' <<<"$report" | cut -d' ' -f2)" = "$(sha256sum <"$package/flash.bin" | cut -d' ' -f1)" ] ||
        fail "the flash image is not the package's, as it was"
    [ $failed = 0 ] || { echo "board $scenario: report was:" >&2; echo "$report" >&2; exit 1; }
    echo "board $scenario: ok"
    exit 0
fi
# MIPS traps on unaligned accesses; its kernel fixes them up and counts them.
[ "$arch" = mipsel ] && has "unaligned accesses fixed up: 0"
has "ramdisk 2097152"
has "archive gone"
has "ended $daemon"
for name in "${launchers[@]:1}"; do
    if [ $onvif = 1 ]; then has "alive $name"; else has "ended $name"; fi
done
# The launcher that started the upgrade notes that it got to its end.
if [ $onvif = 1 ]; then has "launcher-end: finished"; else lacks "launcher-end: finished"; fi
stops=$(printf '%s stop\n' "${services[@]}")
[ "$scenario" = cores ] && stops=$(printf '%s\n%s' "$stops" "$stops")  # two runs
[ "$(lines services)" = "$stops" ] || fail "services: $(lines services)"
if [ "$scenario" = core ]; then
    has "killed: $((128 + 6))"  # SIGABRT, while decrypting
    ! grep -q '^core file: ' <<<"$report" || fail "a core was written"
    [ $failed = 0 ] || { echo "$report" >&2; exit 1; }
    echo "board core: ok"
    exit 0
fi
if [ $signed = 1 ]; then
    flash=$(grep ' ./flash.bin$' <<<"$report" | cut -d' ' -f2)
    case $scenario in
        signed-slice-iv)
            has "writer: change the block before the last slice: ok"
            has "upgrade.log: File changed while decrypted: /mnt/ramdisk/flash.bin"
            has "upgrade.log: No hand-over: the package is not as signed"
            [ "$flash" != "$(sha256sum <"$expected/flash.bin" | cut -d' ' -f1)" ] ||
                fail "the refused flash image is left as plaintext" ;;
        signed-pin | signed-rename | signed-exchange | signed-exchange-flash | signed-setgid)
            case $scenario in
                signed-pin)
                    has "writer: pin before: ok"
                    has "writer: write through the pin: ok"
                    ! grep -q ' ./forged-trace$' <<<"$report" || fail "the writer's script ran" ;;
                signed-rename)
                    has "writer: move aside: Permission denied"
                    has "writer: lay a script: Permission denied" ;;
                signed-exchange) has "writer: exchange setup: Permission denied" ;;
                signed-exchange-flash) has "writer: exchange flash.bin: Permission denied" ;;
                signed-setgid)
                    has "writer: move installed/bin aside: Permission denied"
                    has "camera-app: camera-app genuine"
                    has "installed 755 0:0"
                    ! grep -q ' ./forged-trace$' <<<"$report" || fail "the writer's camera-app ran" ;;
            esac
            [ "$(lines upgrade.log)" = "$(printf 'check ran\ncheck says more\npatch ran\npatch says more')" ] ||
                fail "upgrade.log: $(lines upgrade.log)"
            [ "$flash" = "$(sha256sum <"$expected/flash.bin" | cut -d' ' -f1)" ] ||
                fail "the flash image is not the signed one's plaintext" ;;
        signed-exchange-before)
            has "writer: exchange setup: ok"
            has "upgrade.log: Can't open /mnt/ramdisk/setup"
            has "upgrade.log: No hand-over: /mnt/ramdisk/setup/check was not decrypted" ;;
    esac
    ran=""
    case $scenario in
        signed-pin | signed-rename | signed-exchange | signed-exchange-flash | signed-setgid)
            ran=$(printf '%s stdin=/dev/null hup,pipe=default\n' check patch) ;;
    esac
    [ "$(lines scripts)" = "$ran" ] || fail "scripts: $(lines scripts)"
    [ $failed = 0 ] || { echo "board $scenario: report was:" >&2; echo "$report" >&2; exit 1; }
    echo "board $scenario: ok"
    exit 0
fi
if [ "$scenario" = truncated ]; then
    expected_files=$(grep -v ' ./setup/big$' <<<"$expected_files")
    report=$(grep -v '^file .* ./setup/big$' <<<"$report")
    grep -qxF "launcher: File changed while decrypted: /mnt/ramdisk/setup/big" <<<"$report" ||
        fail "no message for the truncated file"
fi
[ "$(grep -E '^(file|link) ' <<<"$report")" = "$expected_files" ] ||
    fail "RAM disk differs: $(diff <(echo "$expected_files") <(grep -E '^(file|link) ' <<<"$report") || true)"

if [ "$scenario" = cores ]; then
    has "cores: one $(sha256sum <"$expected/flash.bin" | cut -d' ' -f1)"
    read -r cpus t0 t1 t2 t3 < <(lines cores | sed -n 's/^cpus \([0-9]*\) seconds /\1 /p')
    [ "${cpus:-}" = 2 ] || fail "the board has ${cpus:-no} CPUs, not 2"
    if [ -n "${t3:-}" ]; then
        echo "board cores: $arch: 1 CPU $(awk "BEGIN { print $t1 - $t0 }") s," \
            "2 CPUs $(awk "BEGIN { print $t3 - $t2 }") s, ratio $(awk "BEGIN { printf \"%.2f\", ($t1 - $t0) / ($t3 - $t2) }")"
    fi
fi

stdin=/dev/null
[ "$scenario" = onvif ] && stdin=/var/run/launcher-input
ran=""
case $scenario in
    decrypt-only | cores) ;;
    check-fails) ran="check stdin=$stdin hup,pipe=default" ;;
    *) ran=$(printf '%s stdin=%s hup,pipe=default\n' check "$stdin" patch "$stdin") ;;
esac
[ "$(lines scripts)" = "$ran" ] || fail "scripts: $(lines scripts)"

# What the launcher read, or the log file holds: every failure named, and
# after all of them the scripts' output.
case $scenario in
    onvif) output=$(lines launcher) ;;
    log) output=$(lines upgrade.log) ;;
    *) output="" ;;
esac
if [ "$scenario" = onvif ] || [ "$scenario" = log ]; then
    scripts_said=$(printf 'check ran\ncheck says more\npatch ran\npatch says more')
    [ "$(tail -n 4 <<<"$output")" = "$scripts_said" ] || fail "output does not end with the scripts': $output"
    # Not piped into grep -q: it stops reading at the first match, and under
    # pipefail the writer's SIGPIPE would fail the check now and then.
    failures=$(head -n -4 <<<"$output")
    for f in ${named[@]+"${named[@]}"}; do
        grep -qF "/mnt/ramdisk/$f" <<<"$failures" || fail "no message names $f"
    done
    if [ $with_failures = 1 ]; then
        for reason in "wrong final block length" "bad decrypt"; do
            grep -qF ":$reason:" <<<"$failures" || fail "no library error: $reason"
        done
    fi
fi

if [ $failed != 0 ]; then
    echo "board $scenario: report was:" >&2
    echo "$report" >&2
    exit 1
fi
echo "board $scenario: ok"
