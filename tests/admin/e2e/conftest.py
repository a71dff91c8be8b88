"""Fixtures: a real pelmora-admin serving web-settings/dist from a temp dir
(its port bound to 0 and read back from /proc), a restart command the test
can hold and fail, and headless Chromium that records policy violations and
the requests the page sends, and saves downloads."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "testing"))

from e2e import WAIT, Fatal, chromium, listening_ports, wait_for  # noqa: E402

PAGE_DIR = os.path.join(ROOT, "web-settings", "dist")
SECRET = "correct horse battery"

# While "hold" exists the restart waits for "release"; "fail" makes it exit 3.
RESTART_SCRIPT = """#!/bin/sh
cd "$(dirname "$0")"
echo restart >> restarts.log
if [ -e hold ]; then
  echo waiting > held
  while [ ! -e release ]; do sleep 0.05; done
  rm -f hold release held
fi
[ -e fail ] && exit 3
exit 0
"""

# Installed before the page's own script: every policy violation the page
# causes, and "METHOD url" of every request it sends (at send, so one still
# under way counts too).
RECORD_PAGE = """
window.policyViolations = [];
document.addEventListener("securitypolicyviolation",
  (e) => window.policyViolations.push(e.violatedDirective + " " + e.blockedURI));
window.sentRequests = [];
{
  const open = XMLHttpRequest.prototype.open;
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.recorded = method + " " + url;
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    window.sentRequests.push(this.recorded);
    return send.apply(this, arguments);
  };
}
"""


class Admin:
    def __init__(self, root, secret, restart=True):
        self.root = root
        self.secret = secret
        self.lines = []
        os.makedirs(self.path("project", "images"))
        with open(self.path("project", "handsets.json"), "w") as f:
            f.write('{"handsets": []}\n')
        self.gateway_config = self.path("gw", "config.json")
        os.makedirs(os.path.dirname(self.gateway_config))
        # Markup in a value the system information shows.
        self.write_gateway_config({"logLevel": "info", "staticDir": "<img src=x id=injected>", "connectors": []})
        with open(self.path("restart.sh"), "w") as f:
            f.write(RESTART_SCRIPT)
        os.chmod(self.path("restart.sh"), 0o755)
        # Bound but never listening: the upload notice is refused at once.
        self.mqtt_sink = socket.socket()
        self.mqtt_sink.bind(("127.0.0.1", 0))
        settings = {"host": "127.0.0.1", "port": 0, "project_dir": self.path("project"), "static_dir": PAGE_DIR,
                    "mqtt_host": "127.0.0.1", "mqtt_port": self.mqtt_sink.getsockname()[1]}
        if restart:
            settings.update(restart_program=self.path("restart.sh"), restart_args=[])
        if secret is not None:
            # In the file, where a change made through the page can take its place.
            settings["admin_secret"] = secret
        self.admin_config = self.path("admin-config.json")
        with open(self.admin_config, "w") as f:
            json.dump(settings, f)

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1",
               "PELMORA_CONFIG_FILE": self.gateway_config}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        args = [os.environ["PELMORA_ADMIN"], "--config-file", self.admin_config]
        if secret is None:
            args.append("--allow-insecure-no-auth")
        self.proc = subprocess.Popen(args, env=env, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            self.port = wait_for(lambda: self._exited() or next(iter(listening_ports(self.proc.pid)), None),
                                 "the admin to listen")
            wait_for(lambda: self._exited() or self.api("GET", "health")[0] == 200, "the admin to answer")
        except Exception:
            self.stop()
            raise RuntimeError("pelmora-admin did not start:\n" + "\n".join(self.lines))

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def _exited(self):
        if self.proc.poll() is not None:
            raise Fatal(f"pelmora-admin exited with {self.proc.returncode}")
        return False

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write_gateway_config(self, value):
        with open(self.gateway_config, "w") as f:
            json.dump(value, f)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def api(self, method, route, token=None, body=None):
        """(status, parsed JSON or None, headers) of one API request made outside the page."""
        req = urllib.request.Request(self.url + "api/admin/" + route, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                raw, status, headers = r.read(), r.status, r.headers
        except urllib.error.HTTPError as e:
            raw, status, headers = e.read(), e.code, e.headers
        except OSError:
            return 0, None, {}
        try:
            return status, json.loads(raw), headers
        except ValueError:
            return status, None, headers

    def restarts(self):
        try:
            with open(self.path("restarts.log")) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.mqtt_sink.close()


def _admin(tmp_path_factory, name, secret, restart):
    admin = Admin(str(tmp_path_factory.mktemp(name)), secret, restart)
    yield admin
    admin.stop()
    faults = [l for l in admin.lines if "Sanitizer" in l or "runtime error:" in l]
    assert not faults, "\n".join(admin.lines[-60:])


@pytest.fixture(scope="module")
def admin(tmp_path_factory):
    yield from _admin(tmp_path_factory, "admin", SECRET, True)


@pytest.fixture(scope="module")
def open_admin(tmp_path_factory):
    yield from _admin(tmp_path_factory, "open-admin", None, False)


@pytest.fixture(scope="session")
def downloads(tmp_path_factory):
    return str(tmp_path_factory.mktemp("downloads"))


def recording_chromium(tmp_path_factory, window_size, downloads=None):
    driver = chromium(tmp_path_factory.mktemp("chromium"), window_size, downloads=downloads)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_PAGE})
    return driver


@pytest.fixture(scope="session")
def browser(tmp_path_factory, downloads):
    driver = recording_chromium(tmp_path_factory, (1100, 1400), downloads)
    yield driver
    driver.quit()
