"""Fixtures: the demo as `make demo` runs it (demo/run.sh: prepare.sh, then
supervise.py with the gateway, pelmora-admin and the notice broker) in a
private directory, and headless Chromium that records what the page sends.

The services bind port 0 and the ports are read back from the system; the
gateway's are then written into its configuration, so that a restart comes
back on the same address (a page reconnects to where it was loaded from)."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "ws", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "testing"))

from e2e import WAIT, Fatal, chromium, listening_ports, session_processes, wait_for  # noqa: E402

LAN_NAME = "pelmora.test"

# Installed before the page's own script: every frame the page sends.
RECORD_SENT = """
window.sentFrames = [];
const realSend = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) { window.sentFrames.push(String(data)); return realSend.call(this, data); };
"""


def only(ports):
    assert len(ports) <= 1, ports
    return next(iter(ports), None)


class Demo:
    def __init__(self, root):
        self.root = root
        self.lines = []
        self.lock = threading.Lock()
        env = dict(os.environ, PELMORA_DEMO_HTTP_PORT="0", PELMORA_DEMO_TCP_PORT="0", PELMORA_DEMO_ADMIN_PORT="0",
                   PELMORA_DEMO_NOTICE_PORT="0", PELMORA_DEMO_BROKER_PORT="0",
                   PELMORA_DEMO_SERVER=os.environ["PELMORA_SERVER"], PELMORA_DEMO_ADMIN=os.environ["PELMORA_ADMIN"])
        env.pop("NO_COLOR", None)  # run.sh sets it: its output is a pipe
        self.proc = subprocess.Popen([os.path.join(ROOT, "demo", "run.sh"), root], env=env, cwd=ROOT,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            self.gateway_pid = self.wait_gateway_started(0)
            self.admin_pid = int(self.wait_line(r"^demo +\| pelmora-admin started \(pid (\d+)\)").group(1))
            self.tcp_port = int(self.wait_line(r"^gateway +\| .* INFO tcp listening addr=127\.0\.0\.1:(\d+)").group(1))
            self.http_port = wait_for(lambda: only(listening_ports(self.gateway_pid) - {self.tcp_port}),
                                        what="gateway listening on HTTP")
            self.admin_port = wait_for(lambda: only(listening_ports(self.admin_pid)), what="admin listening")
            self.wait_line(r"^demo +\| Ctrl-C stops everything")
            self.pin_gateway_ports()
        except BaseException:
            self.stop()
            raise

    def _pump(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, pattern, start=0):
        rx = re.compile(pattern)

        def found():
            if self.proc.poll() is not None:
                raise Fatal("the demo ended:\n" + "\n".join(self.output()[-60:]))
            for line in self.output()[start:]:
                m = rx.search(line)
                if m:
                    return m
            return None

        try:
            return wait_for(found, what=pattern)
        except AssertionError as e:
            raise AssertionError(f"{e}\n" + "\n".join(self.output()[-60:])) from None

    def gateway_starts(self):
        return [int(m.group(1)) for m in map(re.compile(r"^demo +\| gateway started \(pid (\d+)\)").search,
                                             self.output()) if m]

    def wait_gateway_started(self, count):
        """The pid of the gateway started after the first `count` starts."""
        wait_for(lambda: len(self.gateway_starts()) > count or self.proc.poll() is not None,
                 what=f"gateway start {count + 1}")
        starts = self.gateway_starts()
        if len(starts) <= count:
            raise AssertionError("the demo ended:\n" + "\n".join(self.output()[-60:]))
        return starts[count]

    def pin_gateway_ports(self):
        path = self.path("config", "pelmora.conf.json")
        with open(path) as f:
            config = json.load(f)
        config["port"] = self.http_port
        config["connectors"][0]["options"]["port"] = self.tcp_port
        with open(path, "w") as f:
            json.dump(config, f, indent=2)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.http_port}/"

    @property
    def lan_url(self):
        """The page as a tablet on the LAN opens it: by name, over plain HTTP."""
        return f"http://{LAN_NAME}:{self.http_port}/"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.http_port}/ui-panel"

    @property
    def admin_url(self):
        return f"http://127.0.0.1:{self.admin_port}"

    @property
    def notice_port(self):
        with open(self.path("admin", "admin-config.json")) as f:
            return json.load(f)["mqtt_port"]

    def secret(self):
        with open(self.path("admin", "secret")) as f:
            return f.read().strip()

    def admin(self, method, path, body=None, token=None, headers=None, timeout=WAIT):
        """(status, body bytes, headers) of one admin request."""
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.admin_url + path, data=body, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def login(self):
        status, body, _ = self.admin("POST", "/api/admin/auth/login", {"password": self.secret()})
        assert status == 200, body
        return json.loads(body)["token"]

    def stop(self):
        """Ctrl-C at a terminal: SIGINT to the whole foreground group."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            wait_for(lambda: not session_processes(self.proc.pid), "the demo's processes gone")
        except AssertionError:
            left = {pid: open(f"/proc/{pid}/cmdline").read().replace("\0", " ") for pid in session_processes(self.proc.pid)}
            raise AssertionError(f"left running after the demo stopped: {left}") from None


def check_stopped_cleanly(demo):
    demo.stop()
    out = demo.output()
    assert demo.proc.returncode == 0, "\n".join(out[-60:])
    assert out[-1] == "demo    | stopped", "\n".join(out[-60:])
    faults = [l for l in out if "Sanitizer" in l or "runtime error:" in l]
    assert not faults, "\n".join(out[-80:])


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    d = Demo(str(tmp_path_factory.mktemp("demo")))
    yield d
    check_stopped_cleanly(d)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    # pelmora.test reaches the demo on loopback by a name that is not
    # localhost: to the page, a device on the LAN over plain HTTP.
    driver = chromium(tmp_path_factory.mktemp("chromium"), (1100, 800),
                      extra_args=[f"--host-resolver-rules=MAP {LAN_NAME} 127.0.0.1"])
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_SENT})
    yield driver
    driver.quit()
