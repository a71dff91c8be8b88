"""Fixtures: a device key and identity made per test run, and a factory that
starts the panel test server with chosen settings."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from panel_client import Panel, load_device_public_key

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))

from e2e import WAIT, until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture")


@pytest.fixture(scope="session")
def device(tmp_path_factory):
    d = tmp_path_factory.mktemp("device")
    key = d / "device.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    identity = d / "identity.json"
    identity.write_text(json.dumps({"device_id": "gw-test-1", "name": "test gateway", "extra": {"b": 1, "a": [2]}}))
    return {"key": str(key), "identity": str(identity), "public": load_device_public_key(str(key))}


class Server:
    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        self.port = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + WAIT
        with self.cond:
            while self.port is None:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("test server did not start: " + "\n".join(self.lines))
                self.cond.wait(left)

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.rstrip("\n")
            with self.cond:
                if line.startswith("PORT ") and self.port is None:
                    self.port = int(line[5:])
                self.lines.append(line)
                self.cond.notify_all()

    def url(self, path="/ui-panel"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def command(self, *commands):
        """Applies controller commands (ui.commands naming their handset in
        "UI"), in order."""
        data = "".join("COMMAND " + json.dumps(c) + "\n" for c in commands)
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def command_burst(self, count, command):
        """The same controller command `count` times, back to back."""
        self.proc.stdin.write(f"COMMAND {count} {json.dumps(command)}\n")
        self.proc.stdin.flush()

    def ui_events(self):
        with self.cond:
            return [json.loads(l[len("UI_EVENT "):]) for l in self.lines if l.startswith("UI_EVENT ")]

    def log_lines(self, text):
        with self.cond:
            return [l for l in self.lines if text in l]

    async def wait_for(self, pred, timeout=WAIT):
        """Polls pred() until it returns something truthy."""
        return await until(pred, lambda: "condition not reached; last server lines:\n" + "\n".join(self.lines[-20:]),
                           timeout, step=0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)


@pytest.fixture
def start_server(device):
    binary = os.environ.get("PELMORA_WS_TEST_SERVER")
    if not binary:
        pytest.skip("PELMORA_WS_TEST_SERVER is not set")
    servers = []

    def start(**opts):
        args = [binary, "--assets", opts.pop("assets", FIXTURE), "--identity", opts.pop("identity", device["identity"]),
                "--key", opts.pop("key", device["key"])]
        for k, v in opts.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, bufsize=1)
        s = Server(proc)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()
    for s in servers:
        faults = [l for l in s.lines if "Sanitizer" in l or "runtime error:" in l]
        assert not faults, "\n".join(s.lines[-60:])


@pytest.fixture
def open_panel(device):
    """Opens a panel, by default through the handshake; the panels end with
    their server."""

    async def open_panel(server, path="/ui-panel", handshake=True, **kwargs):
        p = await Panel.connect(server.url(path), device["public"], **kwargs)
        if handshake:
            await p.handshake()
        return p

    return open_panel
