"""Fixtures: a demo directory made by demo/prepare.sh with the gateway
running on free ports, and headless Chromium that records what the page
sends."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "ws", "e2e"))

STARTED = "Pelmora server started | "

# Installed before the page's own script: every frame the page sends.
RECORD_SENT = """
window.sentFrames = [];
const realSend = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) { window.sentFrames.push(String(data)); return realSend.call(this, data); };
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    def __init__(self, root):
        self.root = root
        self.http_port = free_port()
        self.tcp_port = free_port()
        self.lines = []
        subprocess.run([os.path.join(ROOT, "demo", "prepare.sh"), root], check=True, stdout=subprocess.DEVNULL)
        config_path = os.path.join(root, "config", "pelmora.conf.json")
        with open(config_path) as f:
            config = json.load(f)
        config["port"] = self.http_port
        config["connectors"][0]["options"]["port"] = self.tcp_port
        with open(config_path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, NO_COLOR="1", PELMORA_CONFIG_FILE=config_path)
        self.proc = subprocess.Popen([os.environ["PELMORA_SERVER"], "--embedded-mqtt-broker-port", str(free_port())],
                                     env=env, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        started = threading.Event()

        def pump():
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if line.startswith(STARTED):
                    started.set()

        threading.Thread(target=pump, daemon=True).start()
        deadline = time.monotonic() + 30
        while not started.wait(0.1):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("gateway did not start:\n" + "\n".join(self.lines))

    @property
    def url(self):
        return f"http://127.0.0.1:{self.http_port}/"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.http_port}/ui-panel"

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="session")
def gateway(tmp_path_factory):
    gw = Gateway(str(tmp_path_factory.mktemp("demo")))
    yield gw
    gw.stop()
    faults = [l for l in gw.lines if "Sanitizer" in l or "runtime error:" in l]
    assert not faults, "\n".join(gw.lines[-60:])


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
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
