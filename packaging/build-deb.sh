#!/usr/bin/env bash
# Builds the Debian package for ARCH (amd64, or armhf cross) from a copy of
# this tree under build/package/ARCH, so that nothing lands beside the
# repository, then runs lintian on it. Usage: build-deb.sh ARCH JOBS
set -euo pipefail
arch=${1:?usage: build-deb.sh ARCH JOBS}
jobs=${2:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/package/$arch

# Tracked and new files as they are now; build output stays behind.
files() { (cd "$repo" && git ls-files -z --cached --others --exclude-standard -- . ':!:build'); }

# A package built from these very files is not built again (test-package
# and test-container both ask for it).
stamp=$(cd "$repo" && files | xargs -0 sha256sum 2>/dev/null | sha256sum | cut -d' ' -f1)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && ls "$repo"/build/package/pelmora_*_"$arch".deb >/dev/null 2>&1; then
  echo "$(ls "$repo"/build/package/pelmora_*_"$arch".deb) is up to date"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out/src"
files | (cd "$repo" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$out/src"

build_arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
flags=(-b -us -uc "-a$arch" "-j$jobs")
# A cross build takes its :armhf libraries from `make deps-armhf`, which
# dpkg-checkbuilddeps cannot see through the native tools' names.
[ "$arch" = "$build_arch" ] || flags+=(-d)
(cd "$out/src" && dpkg-buildpackage "${flags[@]}")

deb=$(ls "$out"/pelmora_*_"$arch".deb)
lintian --fail-on error --info "$deb" | tee "$out/lintian.txt"
rm -f "$repo"/build/package/pelmora_*_"$arch".deb
cp "$deb" "$repo/build/package/"
echo "$stamp" > "$out/stamp"
echo "built $repo/build/package/$(basename "$deb")"
