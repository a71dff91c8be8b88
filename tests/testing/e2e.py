"""Helpers shared by the Python suites that drive real processes: waiting
for what the system promises, a process's listening ports, children and
session read from /proc, loopback ports, and headless Chromium.

A wait returns as soon as its condition holds, so its deadline is generous:
it bounds a hung run, not how fast a loaded or emulated machine gets there.
An exception raised by the check itself (a script error while a page
re-renders, an element not there yet, a connection refused while a service
restarts) means "not yet"; at the deadline the last one is reported."""
import asyncio
import os
import socket
import subprocess
import time

# Seconds; PELMORA_TEST_WAIT changes every suite's deadline at once.
WAIT = float(os.environ.get("PELMORA_TEST_WAIT", "120"))


class Fatal(AssertionError):
    """Raised by a check to end its wait at once: no later try can pass (the
    process under test has ended, say)."""


def _transient():
    """What a check may raise while the system is on its way: I/O and
    connection errors, a partial or not yet valid answer, a failed check,
    the browser's errors. A fault in the test's own code (a NameError, a
    TypeError) is none of these and ends the wait at once."""
    kinds = [OSError, ValueError, LookupError, AssertionError, subprocess.CalledProcessError]
    try:
        from selenium.common.exceptions import WebDriverException
        kinds.append(WebDriverException)
    except ImportError:
        pass
    return tuple(kinds)


class _Poll:
    def __init__(self, what, timeout):
        self.what = what
        self.timeout = timeout
        self.deadline = time.monotonic() + timeout
        self.error = None

    def check(self, pred):
        try:
            return pred()
        except Fatal:
            raise
        except _transient() as e:
            self.error = e
            return None

    def expired(self):
        if time.monotonic() <= self.deadline:
            return False
        what = self.what() if callable(self.what) else self.what
        detail = f"; last error: {type(self.error).__name__}: {self.error}" if self.error else ""
        raise AssertionError(f"{what} not reached within {self.timeout:g} s{detail}") from self.error


def wait_for(pred, what="condition", timeout=WAIT, step=0.05):
    """pred()'s first truthy value; AssertionError at the deadline, naming
    `what` (a text, or a function giving it then)."""
    poll = _Poll(what, timeout)
    while True:
        got = poll.check(pred)
        if got:
            return got
        poll.expired()
        time.sleep(step)


async def until(pred, what="condition", timeout=WAIT, step=0.05):
    """wait_for inside an event loop: the loop runs while it waits."""
    poll = _Poll(what, timeout)
    while True:
        got = poll.check(pred)
        if got:
            return got
        poll.expired()
        await asyncio.sleep(step)


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def process_state(pid):
    """'R', 'S', 'Z'... or None when the process is gone."""
    fields = _stat_fields(pid)
    return fields[0] if fields else None


def alive(pid):
    state = process_state(pid)
    return state is not None and state != "Z"


def _processes():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(entry)
            if fields:
                yield int(entry), fields


def children_of(pid):
    """Pids whose parent is pid."""
    return [p for p, fields in _processes() if int(fields[1]) == pid]


def session_processes(sid):
    """Pids of the living processes of session sid."""
    return [p for p, fields in _processes() if fields[0] != "Z" and int(fields[3]) == sid]


def listening_ports(pid):
    """The TCP ports process pid listens on; empty before it listens or
    once it is gone."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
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


_held_ports = []


def held_port():
    """A loopback port for a server that must be told its port, kept for
    this process: a socket bound to it with SO_REUSEADDR, never listening,
    stays open, so the kernel hands it to no one else however long the
    server takes to start, while a server binding with SO_REUSEADDR still
    can."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def accepts(port, host="127.0.0.1", timeout=1):
    """Whether something accepts TCP connections on host:port now."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def broker_accepts(port, password, username="manager"):
    """Whether an MQTT-over-WebSocket broker on loopback accepts the account."""
    import threading

    import paho.mqtt.client as mqtt

    result = []
    done = threading.Event()
    client = mqtt.Client(transport="websockets")
    client.username_pw_set(username, password)
    client.on_connect = lambda c, u, f, rc: (result.append(rc), done.set())
    client.connect("127.0.0.1", port)
    client.loop_start()
    done.wait(WAIT)
    client.loop_stop()
    client.disconnect()
    return result == [0]


def chromium(user_data_dir, window_size, downloads=None, extra_args=()):
    """Headless Chromium under chromedriver, with a fresh profile; the test
    is skipped when it cannot start (failed under CI=true)."""
    import pytest
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = os.environ.get("PELMORA_CHROMIUM", "/usr/bin/chromium")
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", "--force-device-scale-factor=1",
                f"--user-data-dir={user_data_dir}", "--window-size=%d,%d" % window_size, *extra_args]
        # Chromium will not start as root without it; other users keep the sandbox.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        for arg in args:
            options.add_argument(arg)
        if downloads:
            options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                      "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service(os.environ.get("PELMORA_CHROMEDRIVER", "/usr/bin/chromedriver")),
                                  options=options)
    except Exception as e:  # a missing package or a browser that does not start
        first = (str(e).strip().splitlines() or [""])[0]
        reason = f"headless Chromium cannot start: {type(e).__name__}: {first}"
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver
