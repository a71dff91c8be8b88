"""Fixtures that run the real pelmora-server binary in a private directory."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))

from e2e import WAIT, alive, children_of, held_port  # noqa: E402

SERVER = os.environ.get("PELMORA_SERVER", "")
MOSQUITTO = os.environ.get("PELMORA_TEST_MOSQUITTO", "/usr/sbin/mosquitto")
STARTED = "Pelmora server started | "


class Gateway:
    """One pelmora-server process with its own directory and ports."""

    def __init__(self, root, extra_config=None, args=None):
        self.root = root
        self.http_port = held_port()
        self.broker_port = held_port()
        self.password = "test-broker-pw-7d2"
        os.makedirs(f"{root}/www", exist_ok=True)
        os.makedirs(f"{root}/project", exist_ok=True)
        with open(f"{root}/www/index.html", "w") as f:
            f.write("<html>front</html>")
        key = f"{root}/device.key"
        if not os.path.exists(key):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(f"{root}/identity.json", "w") as f:
            f.write('{"device_id": "e2e-gateway"}')
        config = {
            "host": "127.0.0.1",
            "port": self.http_port,
            "logLevel": "info",
            "staticDir": f"{root}/www",
            "assetsDir": f"{root}/project",
            "identityDocumentPath": f"{root}/identity.json",
            "deviceKeyPath": key,
            "embeddedMqttBrokerPassword": self.password,
            "embeddedMqttBrokerProgram": MOSQUITTO,
        }
        config.update(extra_config or {})
        import json
        self.config_path = f"{root}/gateway.json"
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.args = args if args is not None else ["--embedded-mqtt-broker-port", str(self.broker_port)]
        self.proc = None
        self.out = []
        self.err = []
        self.started_line = None
        self.started_event = threading.Event()

    def start(self, nofile=None, env=None):
        """Starts the binary; `nofile` lowers its descriptor limit (soft and hard);
        `env` adds variables."""
        env = dict(os.environ, NO_COLOR="1", PELMORA_CONFIG_FILE=self.config_path, **(env or {}))
        limit = None
        if nofile is not None:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([SERVER] + self.args, env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        self.readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out, True), daemon=True),
                        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err, False), daemon=True)]
        for reader in self.readers:
            reader.start()
        return self

    def _pump(self, stream, sink, watch):
        for line in stream:
            sink.append(line)
            if watch and line.startswith(STARTED) and self.started_line is None:
                self.started_line = line.rstrip("\n")
                self.started_event.set()

    def wait_started(self, timeout=WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.started_event.wait(0.05):
                return self.started_line
            if self.proc.poll() is not None:
                return None
        return None

    def wait_exit(self, timeout=WAIT):
        status = self.proc.wait(timeout=timeout)
        for reader in self.readers:  # what it wrote last is read
            reader.join(timeout)
        return status

    def stderr(self):
        return "".join(self.err)

    def stdout(self):
        return "".join(self.out)

    def broker_child(self):
        kids = [p for p in children_of(self.proc.pid) if alive(p)]
        return kids[0] if kids else None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


@pytest.fixture
def gateway_dir():
    with tempfile.TemporaryDirectory(prefix="pelmora-gw-") as d:
        yield d


@pytest.fixture
def make_gateway(gateway_dir):
    made = []

    def make(**kw):
        gw = Gateway(gateway_dir, **kw)
        made.append(gw)
        return gw

    yield make
    for gw in made:
        gw.stop()
