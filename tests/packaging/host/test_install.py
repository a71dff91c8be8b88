"""The amd64 package on this machine: what it installs and makes, the
gateway and pelmora-admin started as pelmora from the installed files, the
units accepted by systemd, then remove (configuration and key stay) and
purge (nothing stays). The tests run in file order on one installation."""
import grp
import json
import os
import pwd
import re
import signal
import stat
import subprocess
import tempfile
import threading

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import apt, installed
from device import STATE, admin_login, http, pinned_public_key, read_text, verify_panel
from e2e import accepts, broker_accepts, held_port, wait_for

UNITS = ["/lib/systemd/system/pelmora-server.service", "/lib/systemd/system/pelmora-admin.service"]
STARTED = "Pelmora server started | "


def owner_and_mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


def test_files_user_and_conffiles(install):
    for path in ["/usr/bin/pelmora-server", "/usr/bin/pelmora-admin", *UNITS,
                 "/usr/share/polkit-1/rules.d/60-pelmora.rules", "/usr/share/pelmora/web-settings/index.html"]:
        assert os.path.isfile(path), path
    conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", "pelmora"], capture_output=True,
                               text=True, check=True).stdout
    assert {line.split()[0] for line in conffiles.strip().splitlines()} == {
        "/etc/pelmora/config.json", "/etc/pelmora/admin-config.json"}
    user = pwd.getpwnam("pelmora")
    assert user.pw_uid < 1000 and user.pw_shell == "/usr/sbin/nologin"
    assert grp.getgrgid(user.pw_gid).gr_name == "pelmora"
    assert owner_and_mode("/etc/pelmora") == ("pelmora", "pelmora", 0o750)
    assert owner_and_mode(STATE) == ("pelmora", "pelmora", 0o750)


def test_device_secrets_made_at_install_and_never_printed(install):
    key_pem = read_text(f"{STATE}/device.key")
    assert key_pem.startswith("-----BEGIN PRIVATE KEY-----\n")  # PKCS#8
    key = serialization.load_pem_private_key(key_pem.encode(), password=None)
    assert isinstance(key, Ed25519PrivateKey)
    identity = json.loads(read_text(f"{STATE}/identity.json"))
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", identity["device_id"])
    for name in ["device.key", "admin-secret", "broker.env"]:
        assert owner_and_mode(f"{STATE}/{name}") == ("pelmora", "pelmora", 0o600), name
    secret = read_text(f"{STATE}/admin-secret").strip()
    broker = read_text(f"{STATE}/broker.env").strip().split("=", 1)[1]
    assert len(secret) >= 24 and len(broker) >= 24
    body = "".join(key_pem.splitlines()[1:-1])
    for text in [secret, broker, body[:20]]:
        assert text not in install
    # The first project's page pins this device's key.
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    pinned = pinned_public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert pinned == raw


def test_units_pass_systemd_analyze_verify(install):
    r = subprocess.run(["systemd-analyze", "verify", *UNITS], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "pelmora" not in r.stderr, r.stderr


class Service:
    """A program run as pelmora, the way its unit runs it, output collected."""

    def __init__(self, argv, env):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR": "1", **env}
        self.proc = subprocess.Popen(argv, cwd=STATE, env=env, user="pelmora", group="pelmora", extra_groups=[],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def stop(self, sig):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def gateway(install):
    """The installed configuration with free ports in place of the fixed
    ones, which other suites on this machine may hold."""
    cfg = json.loads(read_text("/etc/pelmora/config.json"))
    cfg["port"] = held_port()
    for c in cfg.get("connectors", []):
        c["options"]["port"] = held_port()
    broker_port = held_port()
    d = tempfile.mkdtemp(prefix="pelmora-pkg-")
    os.chmod(d, 0o755)
    path = os.path.join(d, "config.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    os.chmod(path, 0o644)
    env = dict(line.split("=", 1) for line in read_text(f"{STATE}/broker.env").split())
    svc = Service(["/usr/bin/pelmora-server", "--embedded-mqtt-broker-port", str(broker_port)],
                  {**env, "PELMORA_CONFIG_FILE": path})
    svc.http_port, svc.broker_port, svc.broker_password = cfg["port"], broker_port, env[
        "PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD"]
    yield svc
    svc.kill()
    subprocess.run(["rm", "-rf", d])


def test_gateway_as_pelmora_serves_the_first_project(gateway):
    wait_for(lambda: STARTED in gateway.output() or gateway.proc.poll() is not None, gateway.output)
    assert STARTED in gateway.output(), gateway.output()
    assert gateway.proc.poll() is None
    # The gateway and its broker child.
    pids = [gateway.proc.pid] + [int(p) for p in subprocess.run(
        ["ps", "-o", "pid=", "--ppid", str(gateway.proc.pid)], capture_output=True, text=True).stdout.split()]
    assert len(pids) == 2
    assert {pwd.getpwuid(os.stat(f"/proc/{p}").st_uid).pw_name for p in pids} == {"pelmora"}

    base = f"http://127.0.0.1:{gateway.http_port}"
    assert http("GET", base + "/healthz")[0] == 200
    status, page = http("GET", base + "/")
    assert status == 200 and b"<html" in page.lower()
    identity = json.loads(read_text(f"{STATE}/identity.json"))
    verify_panel(gateway.http_port, pinned_public_key(), identity["device_id"])
    # The broker takes the password made at install, not the built-in one.
    assert broker_accepts(gateway.broker_port, gateway.broker_password)
    assert not broker_accepts(gateway.broker_port, "tessaloni4@pwq8x3")

    assert gateway.stop(signal.SIGTERM) == 0
    assert "\x1b[" not in gateway.output()


def test_admin_as_pelmora_starts_against_the_installed_configuration(install):
    port = held_port()
    admin = Service(["/usr/bin/pelmora-admin", "--port", str(port)], {})
    try:
        wait_for(lambda: accepts(port) or admin.proc.poll() is not None, admin.output)
        assert admin.proc.poll() is None, admin.output()
        base = f"http://127.0.0.1:{port}"
        status, body = http("GET", base + "/api/admin/auth/status")
        assert status == 200 and json.loads(body)["auth_required"] is True
        assert http("GET", base + "/api/admin/info")[0] == 401
        token = admin_login(port)
        status, body = http("GET", base + "/api/admin/info", token=token)
        info = json.loads(body)
        assert status == 200 and info["config_path"] == "/etc/pelmora/config.json"
        assert info["project_dir"] == f"{STATE}/project" and info["server_config"]["connectorsCount"] == 1
        status, page = http("GET", base + "/")
        assert status == 200 and page == open("/usr/share/pelmora/web-settings/index.html", "rb").read()
        assert admin.stop(signal.SIGINT) == 0
    finally:
        admin.kill()
    assert read_text(f"{STATE}/admin-secret").strip() not in admin.output()


def test_remove_keeps_configuration_and_key_and_reinstall_keeps_them(install, deb):
    kept = {p: read_text(p) for p in ["/etc/pelmora/config.json", f"{STATE}/device.key", f"{STATE}/identity.json",
                                      f"{STATE}/admin-secret"]}
    apt("remove", "pelmora")
    assert not os.path.exists("/usr/bin/pelmora-server")
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "pelmora"], capture_output=True, text=True).stdout
    assert status == "deinstall ok config-files"
    assert {p: read_text(p) for p in kept} == kept
    apt("install", deb)
    assert {p: read_text(p) for p in kept} == kept


def test_purge_removes_configuration_key_and_project(install):
    apt("purge", "pelmora")
    assert not installed()
    for path in ["/etc/pelmora", STATE, "/usr/bin/pelmora-server", UNITS[0]]:
        assert not os.path.exists(path), path
