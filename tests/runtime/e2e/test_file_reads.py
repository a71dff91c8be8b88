"""Files the gateway reads, swapped for a device, a FIFO or an oversized
file: start-up ends at once with an error naming the file, a layout request
while running is answered as unreadable, and nothing stalls a shutdown."""
import asyncio
import os
import shutil
import signal
import socket
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "ws", "e2e", "fixture")
sys.path.insert(0, os.path.join(HERE, "..", "..", "ws", "e2e"))

SETTINGS, SECRET, PROJECT = 1 << 20, 64 << 10, 64 << 20


def _project(gw):
    for name in ("query-handsets.json", "handsets.json"):
        shutil.copy(os.path.join(FIXTURE, name), f"{gw.root}/project/{name}")


PATHS = {
    "config": lambda gw: gw.config_path,
    "query-handsets.json": lambda gw: f"{gw.root}/project/query-handsets.json",
    "handsets.json": lambda gw: f"{gw.root}/project/handsets.json",
    "identity.json": lambda gw: f"{gw.root}/identity.json",
    "device.key": lambda gw: f"{gw.root}/device.key",
}
LIMITS = {"config": SETTINGS, "query-handsets.json": PROJECT, "handsets.json": PROJECT, "identity.json": SECRET,
          "device.key": SECRET}


def _swap(path, kind, limit=0):
    """Replaces `path` by a link to /dev/zero, a FIFO nobody writes, or a
    (sparse) file one byte over `limit`; returns the reason expected."""
    os.remove(path)
    if kind == "zero":
        os.symlink("/dev/zero", path)
        return "not a regular file (a character device)"
    if kind == "fifo":
        os.mkfifo(path)
        return "not a regular file (a FIFO)"
    with open(path, "wb") as f:
        f.truncate(limit + 1)
    return f"larger than {limit} bytes"


@pytest.mark.parametrize("kind", ["zero", "fifo", "large"])
@pytest.mark.parametrize("name", list(PATHS))
def test_start_up_refuses_the_file_and_names_it(make_gateway, name, kind):
    gw = make_gateway()
    _project(gw)
    path = PATHS[name](gw)
    reason = _swap(path, kind, LIMITS[name])
    gw.start()
    assert gw.wait_exit() == 1, gw.stderr()
    err = gw.stderr()
    assert err.startswith("Error: "), err
    assert f"read {'config file ' if name == 'config' else ''}{path}\n" in err, err
    assert err.endswith(f"{reason}\n"), err
    assert gw.started_line is None


@pytest.mark.parametrize("kind", ["zero", "fifo", "large"])
def test_an_unreadable_dotenv_is_ignored(make_gateway, kind):
    gw = make_gateway()
    with open(f"{gw.root}/.env", "w") as f:
        f.write("PELMORA_LOG_LEVEL=info\n")
    _swap(f"{gw.root}/.env", kind, SETTINGS)
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0, gw.stderr()


def _http_status(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return s.recv(64).split(b"\r\n", 1)[0]


def test_static_files_that_are_no_regular_files_are_not_found(make_gateway):
    gw = make_gateway()
    # The index page is read at start-up and again for every miss.
    os.remove(f"{gw.root}/www/index.html")
    os.mkfifo(f"{gw.root}/www/index.html")
    os.mkfifo(f"{gw.root}/www/pipe.js")
    os.symlink("/dev/zero", f"{gw.root}/www/zero.bin")
    os.makedirs(f"{gw.root}/project/images")
    os.mkfifo(f"{gw.root}/project/images/pipe.png")
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    for target in ("/pipe.js", "/zero.bin", "/missing", "/", "/images/pipe.png"):
        assert _http_status(gw.http_port, target) == b"HTTP/1.1 404 Not Found", target
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0, gw.stderr()


def test_a_layout_request_on_a_swapped_file_falls_through_and_shutdown_still_works(make_gateway):
    from panel_client import Panel, load_device_public_key

    gw = make_gateway()
    _project(gw)
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    layouts = f"{gw.root}/project/handsets.json"
    space = {"space": {"name": "UI-Panel"}, "type": "space_message"}
    writers, stops = [], []

    def fifo_with_a_writer(path):
        # A writer that keeps the FIFO open and sends forever.
        os.mkfifo(path)
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        writers.append(fd)
        stop = threading.Event()
        stops.append(stop)

        def pump():
            while not stop.is_set():
                try:
                    os.write(fd, b"[" * 4096)
                except BlockingIOError:
                    time.sleep(0.001)
        threading.Thread(target=pump, daemon=True).start()

    async def session():
        p = await Panel.connect(f"ws://127.0.0.1:{gw.http_port}/ui-panel",
                                load_device_public_key(f"{gw.root}/device.key"))
        try:
            await p.handshake()
            _, layout = await p.request({"method": "GET", "path": "/api/v1/space/layout/h1"})
            assert layout["handset"]["handset_id"] == "h1"
            for swap in (lambda: os.symlink("/dev/zero", layouts), lambda: fifo_with_a_writer(layouts)):
                os.remove(layouts)
                swap()
                # No layout answer: the request after it is the next reply.
                await p.send({"method": "GET", "path": "/api/v1/space/layout/h1"})
                await p.send({"method": "GET", "path": "/api/v1/space/layout/h1/name"})
                assert (await p.recv_non_status(10))[1] == space
        finally:
            await p.close()

    try:
        asyncio.run(session())
        gw.proc.send_signal(signal.SIGTERM)
        assert gw.wait_exit() == 0, gw.stderr()
    finally:
        for stop in stops:
            stop.set()
        time.sleep(0.05)
        for fd in writers:
            os.close(fd)
