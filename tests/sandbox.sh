#!/bin/bash
# Runs a program as the device runs upgrade-decrypt, in a private mount
# namespace laid out like the device: the package on a tmpfs at /mnt/ramdisk,
# stand-ins first on PATH and over /etc/init.d, the package verifier present
# or absent. The host's /mnt, services and processes are never touched.
#
#   sandbox.sh [options] PACKAGE RESULT -- PROGRAM [ARG...]
#
#   --verifier        /usr/bin/imgaudit exists (else it does not)
#   --bin DIR         put DIR first on PATH (stand-ins for killall and such);
#                     without it, a killall that finds nothing
#   --init-d DIR      bind DIR over /etc/init.d; without it, an empty one
#   --size SIZE       size of the RAM disk tmpfs (default 256M)
#   --read-only       remount the RAM disk read-only before the program runs
#   --no-shell        /bin/sh cannot be run (the hand-over fails)
#   --env NAME=VALUE  set in the program's environment (IS_ONVIF is unset otherwise)
#   --pid-ns          a PID namespace of its own, where the real killall can end
#                     only what the run started; without --bin, that killall is
#                     used; the run waits for every process the program left
#   --owner UID       the package's entries belong to UID, as an unprivileged
#                     front end leaves them
#   --owner-root      so does the RAM disk's root, at 0755 (with --owner)
#   --group-root      the RAM disk's root is root's, at 0775, and UID's group
#                     (with --owner)
#   --root-mode MODE  then the RAM disk's root's mode is MODE, such as 2755
#
# PACKAGE is copied onto the RAM disk. RESULT receives stdout and stderr (the
# program's standard output goes through a pipe, as on the device), status,
# and ramdisk/, a copy of the RAM disk after the run.
set -euo pipefail

usage() { echo "usage: sandbox.sh [options] PACKAGE RESULT -- PROGRAM [ARG...]" >&2; exit 2; }

given=("$@")
verifier=0 bin="" init_d="" size=256M read_only=0 no_shell=0 pid_ns=0 envs=() owner="" owner_root=0 group_root=0 root_mode=""
while [ $# -gt 0 ]; do
  case "$1" in
    --verifier) verifier=1 ;;
    --bin) bin=$(realpath "$2"); shift ;;
    --init-d) init_d=$(realpath "$2"); shift ;;
    --size) size=$2; shift ;;
    --read-only) read_only=1 ;;
    --no-shell) no_shell=1 ;;
    --env) envs+=("$2"); shift ;;
    --pid-ns) pid_ns=1 ;;
    --owner) owner=$2; shift ;;
    --owner-root) owner_root=1 ;;
    --group-root) group_root=1 ;;
    --root-mode) root_mode=$2; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
[ $# -ge 4 ] && [ "$3" = "--" ] || usage
package=$(realpath "$1") result=$(realpath -m "$2")
shift 3

if [ -z "${SANDBOX_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "sandbox.sh: needs root for its mount namespace" >&2; exit 2; }
  mkdir -p "$result"
  pid=()
  [ $pid_ns = 1 ] && pid=(--pid --fork --mount-proc)
  SANDBOX_INSIDE=1 exec unshare --mount --propagation private ${pid[@]+"${pid[@]}"} "$0" "${given[@]}"
fi

# From here on, in the private namespace: every mount below vanishes with it.
mount -t tmpfs sandbox /mnt
mkdir /mnt/ramdisk /mnt/.sandbox
scratch=/mnt/.sandbox
mount -t tmpfs -o size="$size" ramdisk /mnt/ramdisk
cp -a "$package/." /mnt/ramdisk/
if [ -n "$owner" ]; then
  chown -R "$owner:$owner" /mnt/ramdisk/.
  # The root as tmpfs makes it (root's, 1777), the front end's, or its group's.
  if [ $owner_root = 1 ]; then
    chmod 0755 /mnt/ramdisk
  elif [ $group_root = 1 ]; then
    chown "0:$owner" /mnt/ramdisk && chmod 0775 /mnt/ramdisk
  else
    chown 0:0 /mnt/ramdisk && chmod 1777 /mnt/ramdisk
  fi
fi
[ -z "$root_mode" ] || chmod "$root_mode" /mnt/ramdisk

# /usr/bin/imgaudit: present or absent, whatever the host has.
mkdir "$scratch/upper" "$scratch/work"
if [ $verifier = 1 ]; then
  printf '#!/bin/sh\nexit 0\n' >"$scratch/upper/imgaudit"
  chmod 755 "$scratch/upper/imgaudit"
elif [ -e /usr/bin/imgaudit ]; then
  mknod "$scratch/upper/imgaudit" c 0 0  # an overlay whiteout hides it
fi
mount -t overlay overlay -o lowerdir=/usr/bin,upperdir="$scratch/upper",workdir="$scratch/work" /usr/bin

# No host process is killed and no host service stopped, whatever is asked:
# killall is a stand-in, or the real one in a PID namespace of the run's own.
if [ -z "$bin" ] && [ $pid_ns = 1 ]; then
  command -v killall >/dev/null || { echo "sandbox.sh: --pid-ns needs killall (psmisc)" >&2; exit 2; }
elif [ -z "$bin" ]; then
  bin=$scratch/bin
  mkdir "$bin"
  printf '#!/bin/sh\nfor n; do :; done; echo "$n: no process found" >&2; exit 1\n' >"$bin/killall"
  chmod 755 "$bin/killall"
fi
if [ -z "$init_d" ]; then
  init_d=$scratch/init.d
  mkdir "$init_d"
fi
mount --bind "$init_d" /etc/init.d
[ $read_only = 1 ] && mount -o remount,ro /mnt/ramdisk
if [ $no_shell = 1 ]; then
  : >"$scratch/not-a-shell"
  mount --bind "$scratch/not-a-shell" /bin/sh
fi

# This shell is the namespace's init: the processes the program leaves behind
# (it outlives a launcher that killall ends) are its, and end with it.
wait_for_orphans() {
  local deadline=$((SECONDS + 120)) p state left
  while :; do
    left=0
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" = $$ ] && continue
      read -r _ _ state _ <"$p/stat" 2>/dev/null || continue
      [ "$state" = Z ] || left=1
    done
    [ $left = 0 ] && return 0
    [ $SECONDS -lt $deadline ] || { echo "sandbox.sh: the run's processes still live" >&2; return 1; }
    sleep 0.1
  done
}

[ -n "$bin" ] && export PATH="$bin:$PATH"
set +e
env -u IS_ONVIF ${envs[@]+"${envs[@]}"} "$@" 2>"$result/stderr" | cat >"$result/stdout"
echo "${PIPESTATUS[0]}" >"$result/status"
set -e
[ $pid_ns = 1 ] && wait_for_orphans
mkdir -p "$result/ramdisk"
cp -a /mnt/ramdisk/. "$result/ramdisk/"
