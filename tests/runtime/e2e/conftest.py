"""Fixtures that run the real pelmora-server binary in a private directory."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

SERVER = os.environ.get("PELMORA_SERVER", "")
MOSQUITTO = os.environ.get("PELMORA_TEST_MOSQUITTO", "/usr/sbin/mosquitto")
STARTED = "Pelmora server started | "


_held_ports = []


def free_port():
    """A loopback port for a server that must be told its port, kept for this
    process: a socket bound to it with SO_REUSEADDR, never listening, stays
    open, so the kernel hands it to no one else however long the server takes
    to start, while a server binding with SO_REUSEADDR still can."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def eventually(pred, timeout=3):
    """Polls pred every 50 ms until it holds or `timeout` seconds pass."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def process_state(pid):
    """'R', 'S', 'Z'... or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def alive(pid):
    state = process_state(pid)
    return state is not None and state != "Z"


class Gateway:
    """One pelmora-server process with its own directory and ports."""

    def __init__(self, root, extra_config=None, args=None):
        self.root = root
        self.http_port = free_port()
        self.broker_port = free_port()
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
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.out, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err, False), daemon=True).start()
        return self

    def _pump(self, stream, sink, watch):
        for line in stream:
            sink.append(line)
            if watch and line.startswith(STARTED) and self.started_line is None:
                self.started_line = line.rstrip("\n")
                self.started_event.set()

    def wait_started(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.started_event.wait(0.05):
                return self.started_line
            if self.proc.poll() is not None:
                return None
        return None

    def wait_exit(self, timeout=15):
        status = self.proc.wait(timeout=timeout)
        time.sleep(0.1)  # let the readers drain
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
