"""The panel page's vendored cryptography is what its lock file gives: the
package tarballs kept in demo/crypto/packages, checked against the lock
file's integrity and bundled again without a network, match
demo/www/vendor byte for byte; a tarball that is not the locked one is
refused before anything is bundled."""
import filecmp
import json
import os
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SOURCE = os.path.join(ROOT, "demo", "crypto")
VENDOR = os.path.join(ROOT, "demo", "www", "vendor")


def bundle(source, out):
    return subprocess.run([os.path.join(source, "bundle.py"), str(out)], capture_output=True, text=True)


def test_vendored_bundle_is_built_from_the_locked_tarballs(tmp_path):
    with open(os.path.join(SOURCE, "package-lock.json")) as f:
        locked = sorted(p.removeprefix("node_modules/") for p in json.load(f)["packages"] if p)
    assert locked == ["@noble/ciphers", "@noble/curves", "@noble/hashes"]
    out = tmp_path / "vendor"
    run = bundle(SOURCE, out)
    assert run.returncode == 0, run.stderr
    assert sorted(os.listdir(out)) == sorted(os.listdir(VENDOR)) == ["LICENSE.txt", "noble.js"]
    for name in os.listdir(out):
        assert filecmp.cmp(out / name, os.path.join(VENDOR, name), shallow=False), \
            f"demo/www/vendor/{name} differs from the locked packages' bundle: run make panel-crypto"


def tamper(packages):
    path = packages / "noble-hashes-2.4.0.tgz"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("change, refusal", [
    (tamper, "noble-hashes-2.4.0.tgz does not match its integrity in package-lock.json"),
    (lambda p: (p / "noble-curves-2.4.0.tgz").unlink(), "noble-curves-2.4.0.tgz is missing"),
    (lambda p: shutil.copy(p / "noble-hashes-2.4.0.tgz", p / "noble-hashes-2.3.0.tgz"),
     "packages/ holds tarballs package-lock.json does not name: noble-hashes-2.3.0.tgz"),
])
def test_a_tarball_other_than_the_locked_one_is_refused(tmp_path, change, refusal):
    source = tmp_path / "crypto"
    shutil.copytree(SOURCE, source)
    change(source / "packages")
    out = tmp_path / "vendor"
    run = bundle(source, out)
    assert run.returncode == 1 and refusal in run.stderr, run.stderr
    assert not out.exists()
