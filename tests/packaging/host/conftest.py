"""Installs the built amd64 package on this machine for the suite and purges
it when the suite ends, pass or fail."""
import glob
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=900", "-y", "--no-install-recommends"]
ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def apt(*args):
    """apt-get's combined output; raises on failure with that output."""
    r = subprocess.run(APT + list(args), env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert r.returncode == 0, r.stdout
    return r.stdout


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "pelmora"], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != "" and "not-installed" not in r.stdout


@pytest.fixture(scope="session")
def deb():
    found = sorted(glob.glob(os.path.join(REPO, "build", "package", "pelmora_*_amd64.deb")))
    if not found:
        pytest.fail("no package: run make package-amd64")
    return found[-1]


@pytest.fixture(scope="session")
def install(deb):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if installed() or os.path.exists("/etc/pelmora") or os.path.exists("/var/lib/pelmora"):
        pytest.skip("pelmora is installed here already; this suite installs and purges its own")
    try:
        yield apt("install", deb)
    finally:
        # Other developers' tests run on this machine: leave nothing behind.
        if installed():
            subprocess.run(APT + ["purge", "pelmora"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
