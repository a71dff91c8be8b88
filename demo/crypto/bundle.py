#!/usr/bin/python3
"""The panel page's cryptography: the noble libraries, kept here as the
registry's tarballs (packages/), bundled into one ES module with their
licences beside it.

  bundle.py [OUT]   checks every tarball against the integrity that
                    package-lock.json pins, unpacks them into a scratch
                    node_modules and bundles entry.js with Debian's esbuild
                    into OUT (default ../www/vendor). Needs no network.
  bundle.py --fetch downloads the tarballs that package-lock.json names
                    (npm pack, the one step that needs the registry) and
                    drops the ones it no longer names.

The output depends only on package-lock.json, the tarballs and the
esbuild version, which LICENSE.txt records."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = os.path.join(HERE, "packages")
ESBUILD = os.environ.get("ESBUILD", "esbuild")
# The largest file a tarball may hold: the libraries' biggest is 0.2 MB.
MAX_MEMBER = 16 << 20


class Refused(Exception):
    pass


def locked():
    """(name, version, integrity) of every package the lock file pins."""
    with open(os.path.join(HERE, "package-lock.json")) as f:
        lock = json.load(f)
    out = []
    for path, entry in sorted(lock["packages"].items()):
        if not path:
            continue
        name = path.removeprefix("node_modules/")
        if "node_modules/" in name or entry.get("dev") or entry.get("optional"):
            raise Refused(f"package-lock.json: {path} is not a plain dependency of the page")
        out.append((name, entry["version"], entry["integrity"]))
    return out


def tarball_name(name, version):
    # npm pack's naming: @scope/name -> scope-name-VERSION.tgz
    return f"{name.lstrip('@').replace('/', '-')}-{version}.tgz"


def check(path, integrity):
    algorithm, _, expected = integrity.partition("-")
    if algorithm != "sha512":
        raise Refused(f"{path}: integrity {algorithm} is not sha512")
    try:
        with open(path, "rb") as f:
            digest = hashlib.sha512(f.read()).digest()
    except FileNotFoundError:
        raise Refused(f"{path} is missing: run make panel-crypto") from None
    if base64.b64encode(digest).decode() != expected:
        raise Refused(f"{path} does not match its integrity in package-lock.json")


def unpack(path, into):
    """The tarball's package/ folder into `into`: plain files and folders only."""
    with tarfile.open(path, "r:gz") as tar:
        for m in tar:
            parts = m.name.split("/")
            if parts[0] != "package" or any(p in ("", ".", "..") for p in parts[1:]) or m.name.startswith("/"):
                raise Refused(f"{path}: unexpected member {m.name!r}")
            target = os.path.join(into, *parts[1:])
            if m.isdir():
                os.makedirs(target, exist_ok=True)
            elif m.isfile() and m.size <= MAX_MEMBER:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with tar.extractfile(m) as src, open(target, "wb") as dst:
                    shutil.copyfileobj(src, dst)
            else:
                raise Refused(f"{path}: {m.name!r} is no plain file")


def esbuild_version():
    try:
        return subprocess.run([ESBUILD, "--version"], check=True, capture_output=True, text=True).stdout.strip()
    except FileNotFoundError:
        raise Refused(f"{ESBUILD} is missing: make deps installs Debian's esbuild") from None


def bundle(out):
    packages = locked()
    wanted = {tarball_name(n, v) for n, v, _ in packages}
    extra = sorted(set(os.listdir(PACKAGES)) - wanted) if os.path.isdir(PACKAGES) else []
    if extra:
        raise Refused(f"packages/ holds tarballs package-lock.json does not name: {', '.join(extra)}")
    version = esbuild_version()
    with tempfile.TemporaryDirectory(prefix="pelmora-crypto-") as work:
        for name, v, integrity in packages:
            path = os.path.join(PACKAGES, tarball_name(name, v))
            check(path, integrity)
            where = os.path.join(work, "node_modules", *name.split("/"))
            unpack(path, where)
            with open(os.path.join(where, "package.json")) as f:
                meta = json.load(f)
            if (meta.get("name"), meta.get("version")) != (name, v):
                raise Refused(f"{path} holds {meta.get('name')} {meta.get('version')}, not {name} {v}")
        shutil.copy(os.path.join(HERE, "entry.js"), work)
        os.makedirs(out, exist_ok=True)
        subprocess.run([ESBUILD, "entry.js", "--bundle", "--format=esm", "--target=es2020", "--legal-comments=eof",
                        "--charset=utf8", "--log-level=warning", "--outfile=" + os.path.join(out, "noble.js")],
                       cwd=work, check=True)
        with open(os.path.join(out, "LICENSE.txt"), "w") as f:
            f.write(f"noble.js bundles these packages (with esbuild {version}), each under its own licence:\n")
            for name, v, _ in packages:
                f.write(f"\n== {name} {v}\n\n")
                with open(os.path.join(work, "node_modules", *name.split("/"), "LICENSE")) as lic:
                    f.write(lic.read())


def fetch():
    packages = locked()
    os.makedirs(PACKAGES, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="pelmora-crypto-") as work:
        subprocess.run(["npm", "pack", "--silent", "--pack-destination", work] + [f"{n}@{v}" for n, v, _ in packages],
                       cwd=work, check=True, stdout=subprocess.DEVNULL)
        for name, v, integrity in packages:
            got = os.path.join(work, tarball_name(name, v))
            check(got, integrity)
            os.replace(got, os.path.join(PACKAGES, tarball_name(name, v)))
    wanted = {tarball_name(n, v) for n, v, _ in packages}
    for stale in set(os.listdir(PACKAGES)) - wanted:
        os.unlink(os.path.join(PACKAGES, stale))


def main(argv):
    try:
        if argv[1:] == ["--fetch"]:
            fetch()
        elif len(argv) <= 2 and not argv[1:2] == ["--help"]:
            bundle(os.path.abspath(argv[1]) if len(argv) == 2 else os.path.join(HERE, "..", "www", "vendor"))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except Refused as e:
        print(f"bundle.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
