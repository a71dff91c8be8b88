#!/usr/bin/env bash
# Runs a command with 32-bit ARM programs started transparently through
# qemu-user: inside a private user and mount namespace whose own
# binfmt_misc has qemu-arm registered, so nothing is registered on the host.
# Programs that start other ARM programs (the gateway re-executing itself as
# the broker child, the tests starting the services) need that; qemu-user
# alone gives them "Exec format error".
#
# Every user and group id maps to itself, so a program that changes to
# another account (mosquitto started as root does) still can; run it as root.
#
#   tests/armhf/userns.sh --check     only tells whether this kernel can
#   tests/armhf/userns.sh CMD ARGS... runs CMD inside
set -euo pipefail

conf=/usr/lib/binfmt.d/qemu-arm.conf

check() {
  local release major minor
  release=$(uname -r)
  IFS=. read -r major minor _ <<<"$release"
  minor=${minor%%[!0-9]*}
  if (( major < 6 || (major == 6 && minor < 7) )); then
    echo "test-armhf needs Linux 6.7 or later (a binfmt_misc of its own in a user namespace);" \
         "this kernel is $release. Nothing was run." >&2
    return 1
  fi
  if [[ ! -r $conf ]]; then
    echo "test-armhf: $conf is missing (run make deps-armhf)." >&2
    return 1
  fi
  if (( EUID != 0 )); then
    echo "test-armhf: run as root (the namespace maps every account to itself)." >&2
    return 1
  fi
}

case ${1:-} in
  --check)
    check
    exit
    ;;
  --inside)
    # Wait for the id maps, then register qemu-arm here only.
    read -r _ <"$2"
    shift 2
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    grep -v '^#' "$conf" >/proc/sys/fs/binfmt_misc/register
    exec "$@"
    ;;
esac

check
sync_dir=$(mktemp -d)
trap 'rm -rf "$sync_dir"' EXIT
mkfifo "$sync_dir/maps-written"
unshare --user --mount "$0" --inside "$sync_dir/maps-written" "$@" &
child=$!
# unshare(2) happens before it runs us again: wait until the child is in a
# user namespace of its own before writing its maps.
ours=$(readlink /proc/self/ns/user)
while [[ $(readlink "/proc/$child/ns/user" 2>/dev/null || echo gone) == "$ours" ]]; do
  sleep 0.01
done
echo "0 0 4294967295" >"/proc/$child/uid_map"
echo "0 0 4294967295" >"/proc/$child/gid_map"
echo go >"$sync_dir/maps-written"
rc=0
wait "$child" || rc=$?
exit "$rc"
