#!/usr/bin/env bash
# Builds the Debian package for ARCH (amd64, or armhf cross) from a copy of
# this tree under build/package/ARCH, so that nothing lands beside the
# repository, then runs lintian on it. Usage: build-deb.sh ARCH JOBS
set -euo pipefail
arch=${1:?usage: build-deb.sh ARCH JOBS}
jobs=${2:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/package/$arch
rm -rf "$out"
mkdir -p "$out/src"

# Tracked and new files as they are now; build output stays behind.
(cd "$repo" && git ls-files -z --cached --others --exclude-standard -- . ':!:build' |
  tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$out/src"

build_arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
flags=(-b -us -uc "-a$arch" "-j$jobs")
# A cross build takes its :armhf libraries from `make deps-armhf`, which
# dpkg-checkbuilddeps cannot see through the native tools' names.
[ "$arch" = "$build_arch" ] || flags+=(-d)
(cd "$out/src" && dpkg-buildpackage "${flags[@]}")

deb=$(ls "$out"/pelmora_*_"$arch".deb)
lintian --fail-on error --info "$deb" | tee "$out/lintian.txt"
cp "$deb" "$repo/build/package/"
echo "built $repo/build/package/$(basename "$deb")"
