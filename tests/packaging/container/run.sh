#!/usr/bin/env bash
# The package under a real systemd: installs DEB into a Debian 12 container
# booted by systemd-nspawn, reboots it, and runs checks.py inside.
#
# The container's root is made once by debootstrap into CACHE/root (about
# 30 s and 350 MB fetched from Debian's registry) and reused: each run
# works on an overlay of it (CACHE/run), so the cached root stays as made.
# Usage: run.sh CACHE DEB
set -euo pipefail
cache=$(mkdir -p "${1:?usage: run.sh CACHE DEB}" && cd "$1" && pwd)
deb=$(realpath "${2:?usage: run.sh CACHE DEB}")
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/.." && pwd)
repo_tests=$(cd "$tests/.." && pwd)
root=$cache/root
run=$cache/run
started=$SECONDS

# What the container needs besides the package's own dependencies: systemd
# as PID 1 and the Python parts of the panel client (debootstrap does not
# resolve the virtual packages python3-cryptography needs: cffi by name).
BASE=systemd,systemd-sysv,dbus,libpam-systemd,python3,python3-websockets,python3-cryptography,python3-cffi-backend,python3-paho-mqtt,python3-pytest,procps

nspawn() { systemd-nspawn -q --register=no --keep-unit "$@"; }

if [ ! -e "$root/.pelmora-root" ]; then
  rm -rf "$root.new"
  debootstrap --variant=minbase --include="$BASE" bookworm "$root.new" http://deb.debian.org/debian
  touch "$root.new/.pelmora-root"
  mv "$root.new" "$root"
fi
# The package's dependencies; nothing is fetched once they are there.
deps=$(dpkg-deb -f "$deb" Depends)
if ! nspawn -D "$root" apt-get satisfy -s "$deps" 2>/dev/null | grep -q '^0 upgraded, 0 newly installed'; then
  nspawn -D "$root" apt-get update -q
  nspawn -D "$root" env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends "$deps"
fi
echo "container root ready after $((SECONDS - started)) s"

nspawn_pid= inner=
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container to power off; its init is killed if not.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    [ -n "$inner" ] && kill -KILL "$inner" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$run/merged" && umount "$run/merged"
  mountpoint -q "$run/merged" || rm -rf "$run"
  # systemd-nspawn leaves its cgroups and run-time files behind on a host
  # without systemd; only ours, so only while no other container runs.
  if ! pgrep -x systemd-nspawn >/dev/null; then
    for d in /sys/fs/cgroup/{systemd,unified}/{payload,supervisor}; do
      [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    rm -rf /run/systemd/nspawn
  fi
}
trap cleanup EXIT

rm -rf "$run"
mkdir -p "$run/upper" "$run/work" "$run/merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$run/merged"

binds=(--bind-ro="$deb:/root/pelmora.deb" --bind-ro="$repo_tests:/root/tests")
nspawn -D "$run/merged" "${binds[@]}" env DEBIAN_FRONTEND=noninteractive dpkg -i /root/pelmora.deb

# Boots the container in the background and sets $inner to its systemd.
boot() {
  systemd-nspawn -q --register=no --keep-unit -D "$run/merged" "${binds[@]}" -b --console=passive \
    > "$run/console-$1.log" 2>&1 &
  nspawn_pid=$!
  inner= state=
  for _ in $(seq 600); do
    inner=$(pgrep -P "$nspawn_pid" -x systemd || true)
    if [ -n "$inner" ]; then
      state=$(nsenter -t "$inner" -a systemctl is-system-running 2>/dev/null || true)
      case $state in running|degraded) return 0 ;; esac
    fi
    sleep 0.1
  done
  cat "$run/console-$1.log"
  echo "container did not boot (state: ${state:-none})" >&2
  exit 1
}

poweroff() {
  nsenter -t "$inner" -a systemctl poweroff || true
  wait "$nspawn_pid" || true
  nspawn_pid= inner=
}

# Installed and enabled in the first boot's root: both units must come up at
# boot, with nothing started by hand.
boot 1
echo "container booted after $((SECONDS - started)) s"
status=0
nsenter -t "$inner" -a env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -s -p no:cacheprovider /root/tests/packaging/container/checks.py ||
  status=$?
[ $status -eq 0 ] || nsenter -t "$inner" -a journalctl -b --no-pager -u pelmora-server -u pelmora-admin | tail -80
poweroff
echo "container test took $((SECONDS - started)) s"
exit $status
