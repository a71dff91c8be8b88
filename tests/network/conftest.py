"""Fixtures of the network suite: labs of test hosts (removed after each
test, pass or fail) and the figures a scenario reports."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "testing"), os.path.join(HERE, "..", "ws", "e2e")]

import netlab  # noqa: E402


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit("the network suite makes network namespaces: run it as root", returncode=1)
    netlab.remove_stale_labs()


@pytest.fixture
def make_lab():
    labs = []

    def make(tag, octet):
        lab = netlab.Lab(tag, octet)
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


@pytest.fixture
def figures(request):
    """figure(text): one line of what the scenario measured, printed and
    kept in PELMORA_NETWORK_FIGURES when set."""
    name = request.node.module.__name__.removeprefix("test_")
    path = os.environ.get("PELMORA_NETWORK_FIGURES")

    def figure(text):
        line = f"{name}: {text}"
        print(line)
        if path:
            with open(path, "a") as f:
                f.write(line + "\n")

    return figure
