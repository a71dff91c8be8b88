"""Run inside the booted container, after the package was installed and the
container booted once: the units under a real systemd. In file order."""
import io
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from device import STATE, admin_login, http, pinned_public_key, read_text, verify_panel  # noqa: E402
from e2e import wait_for  # noqa: E402

SERVER = "pelmora-server.service"
ADMIN = "pelmora-admin.service"
HTTP_PORT = 8080
ADMIN_PORT = 9090
WATCHDOG_SEC = 10


def show(unit, prop):
    return subprocess.run(["systemctl", "show", "-p", prop, "--value", unit], capture_output=True, text=True,
                          check=True).stdout.strip()


def main_pid(unit):
    return int(show(unit, "MainPID"))


def active(unit):
    return show(unit, "ActiveState") == "active"


def serving():
    """The gateway is up again: active, and a panel can open a session."""
    if not active(SERVER):
        return False
    try:
        verify_panel(HTTP_PORT, pinned_public_key(), device_id())
        return True
    except Exception:
        return False


def device_id():
    return json.loads(read_text(f"{STATE}/identity.json"))["device_id"]


def user_of(pid):
    return pwd.getpwuid(os.stat(f"/proc/{pid}").st_uid).pw_name


def new_main_pid(old):
    return wait_for(lambda: active(SERVER) and main_pid(SERVER) not in (0, old) and main_pid(SERVER),
                    "a new gateway process")


def test_both_units_active_after_boot():
    for unit in (SERVER, ADMIN):
        wait_for(lambda: active(unit), lambda: subprocess.run(
            ["systemctl", "status", "--no-pager", unit], capture_output=True, text=True).stdout)
        assert user_of(main_pid(unit)) == "pelmora"
    wait_for(serving, "the gateway serving")


def test_units_verify_and_journal_has_no_colour_codes():
    r = subprocess.run(["systemd-analyze", "verify", SERVER, ADMIN], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    log = subprocess.run(["journalctl", "-b", "--no-pager", "-o", "cat", "-u", SERVER, "-u", ADMIN],
                         capture_output=True, text=True, check=True).stdout
    assert "Pelmora server started" in log
    assert "\x1b[" not in log


def test_admin_restart_goes_through_systemd_as_pelmora():
    before = main_pid(SERVER)
    token = admin_login(ADMIN_PORT)
    status, body = http("POST", f"http://127.0.0.1:{ADMIN_PORT}/api/admin/restart", token=token)
    assert status == 200, body
    assert json.loads(body) == {"message": "services restart completed"}
    # systemctl restart returns once the new gateway said READY=1.
    after = main_pid(SERVER)
    assert after not in (0, before) and active(SERVER)
    wait_for(serving, "the gateway serving")


def test_pelmora_may_restart_the_gateway_and_nothing_else():
    pid = main_pid(SERVER)
    cases = [("stop", SERVER), ("kill", SERVER), ("restart", ADMIN), ("stop", ADMIN), ("restart", "dbus.service"),
             ("start", "getty@tty2.service")]
    for verb, unit in cases:
        r = subprocess.run(["runuser", "-u", "pelmora", "--", "systemctl", "--no-ask-password", verb, unit],
                           capture_output=True, text=True)
        assert r.returncode != 0, (verb, unit)
        assert "Interactive authentication required" in r.stderr or "Access denied" in r.stderr, r.stderr
    assert main_pid(SERVER) == pid and active(SERVER) and active(ADMIN)


def test_killed_gateway_comes_back():
    before = main_pid(SERVER)
    os.kill(before, signal.SIGKILL)
    assert new_main_pid(before)
    wait_for(serving, "the gateway serving")


def test_stopped_gateway_is_killed_and_restarted_by_the_watchdog():
    before = main_pid(SERVER)
    restarts = int(show(SERVER, "NRestarts"))
    os.kill(before, signal.SIGSTOP)
    t0 = time.monotonic()
    # Killed once WatchdogSec passes without a beat; then restarted.
    wait_for(lambda: int(show(SERVER, "NRestarts")) > restarts, "a restart by the watchdog")
    noticed = time.monotonic() - t0
    assert new_main_pid(before)
    took = time.monotonic() - t0
    print(f"watchdog: restart {noticed:.1f} s after SIGSTOP, serving again after {took:.1f} s")
    log = subprocess.run(["journalctl", "-b", "--no-pager", "-u", SERVER], capture_output=True, text=True).stdout
    assert "Watchdog timeout" in log
    # The kill comes at most WatchdogSec after the last beat; the rest is
    # RestartSec and a loaded machine's slack.
    assert noticed < WATCHDOG_SEC + 15
    wait_for(serving, "the gateway serving")


def project_zip():
    buf = io.BytesIO()
    root = f"{STATE}/project"
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for d, _, files in os.walk(root):
            for name in files:
                path = os.path.join(d, name)
                z.write(path, os.path.relpath(path, root))
    return buf.getvalue()


def test_stopping_the_admin_lets_a_running_upload_finish():
    boundary = "pelmora-upload-boundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"project.zip\"\r\n"
            f"Content-Type: application/zip\r\n\r\n").encode() + project_zip() + f"\r\n--{boundary}--\r\n".encode()
    token = admin_login(ADMIN_PORT)
    gateway_before = main_pid(SERVER)
    sock = socket.create_connection(("127.0.0.1", ADMIN_PORT), timeout=60)
    head = (f"POST /api/admin/project HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n").encode()
    half = len(body) // 2
    sock.sendall(head + body[:half])
    stop = subprocess.Popen(["systemctl", "stop", ADMIN])
    try:
        wait_for(lambda: show(ADMIN, "ActiveState") == "deactivating", "the admin deactivating")
        sock.sendall(body[half:])
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    finally:
        sock.close()
        stop.wait(120)
    status_line = reply.split(b"\r\n", 1)[0]
    assert status_line == b"HTTP/1.1 200 OK", reply
    assert json.loads(reply.split(b"\r\n\r\n", 1)[1]) == {"message": "project uploaded"}
    assert stop.returncode == 0
    assert show(ADMIN, "ActiveState") == "inactive" and show(ADMIN, "Result") == "success"
    # The upload restarted the gateway on its new project.
    assert main_pid(SERVER) != gateway_before
    subprocess.run(["systemctl", "start", ADMIN], check=True)
    wait_for(lambda: active(ADMIN), "the admin active")
    wait_for(serving, "the gateway serving")
