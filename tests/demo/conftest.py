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
import time
import urllib.error
import urllib.request

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "ws", "e2e"))

# Start-up under the sanitizers, or emulated, can be slow: conditions are
# waited for, never slept on.
WAIT = float(os.environ.get("PELMORA_DEMO_WAIT", "60"))

# Installed before the page's own script: every frame the page sends.
RECORD_SENT = """
window.sentFrames = [];
const realSend = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) { window.sentFrames.push(String(data)); return realSend.call(this, data); };
"""


def eventually(pred, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(what + " not reached")
        time.sleep(0.05)


def listening_ports(pid):
    """The TCP ports the process listens on, read from /proc."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        ports = set()
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{pid}/net/{table}") as f:
                for row in f.read().splitlines()[1:]:
                    cols = row.split()
                    if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                        ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        return ports
    except OSError:
        return set()


def only(ports):
    assert len(ports) <= 1, ports
    return next(iter(ports), None)


def session_processes(sid):
    """Pids of the processes still in session sid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            out.append(int(entry))
    return out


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
            self.http_port = eventually(lambda: only(listening_ports(self.gateway_pid) - {self.tcp_port}),
                                        what="gateway listening on HTTP")
            self.admin_port = eventually(lambda: only(listening_ports(self.admin_pid)), what="admin listening")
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
                raise AssertionError("the demo ended:\n" + "\n".join(self.output()[-60:]))
            for line in self.output()[start:]:
                m = rx.search(line)
                if m:
                    return m
            return None

        try:
            return eventually(found, what=pattern)
        except AssertionError as e:
            raise AssertionError(f"{e}\n" + "\n".join(self.output()[-60:])) from None

    def gateway_starts(self):
        return [int(m.group(1)) for m in map(re.compile(r"^demo +\| gateway started \(pid (\d+)\)").search,
                                             self.output()) if m]

    def wait_gateway_started(self, count):
        """The pid of the gateway started after the first `count` starts."""
        eventually(lambda: len(self.gateway_starts()) > count or self.proc.poll() is not None,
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
            eventually(lambda: not session_processes(self.proc.pid), timeout=10)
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
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--hide-scrollbars", "--force-device-scale-factor=1",
                    "--user-data-dir=" + str(tmp_path_factory.mktemp("chromium")), "--window-size=1100,800"]:
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # a missing package or a browser that does not start
        first = (str(e).strip().splitlines() or [""])[0]
        reason = f"headless Chromium cannot start: {type(e).__name__}: {first}"
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_SENT})
    yield driver
    driver.quit()
