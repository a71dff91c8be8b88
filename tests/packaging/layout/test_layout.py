"""`cmake --install` into a scratch DESTDIR (the default prefix is /usr): what lands
where, the units under systemd-analyze verify, and prepare-device making a
device's own files once and never again."""
import base64
import json
import os
import pwd
import shutil
import stat
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

BUILD = os.environ.get("PELMORA_BUILD_DIR", "")
UNITS = ["lib/systemd/system/pelmora-server.service", "lib/systemd/system/pelmora-admin.service"]


@pytest.fixture(scope="module")
def dest(tmp_path_factory):
    d = tmp_path_factory.mktemp("destdir")
    subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=str(d)),
                   check=True, stdout=subprocess.DEVNULL)
    return d


def test_layout_uses_the_device_paths(dest):
    for path in ["usr/bin/pelmora-server", "usr/bin/pelmora-admin", "usr/libexec/pelmora/prepare-device"]:
        assert os.access(dest / path, os.X_OK), path
    for path in ["etc/pelmora/config.json", "etc/pelmora/admin-config.json", *UNITS,
                 "usr/share/polkit-1/rules.d/60-pelmora.rules", "usr/share/pelmora/web-settings/index.html",
                 "usr/share/pelmora/project/handsets.json", "usr/share/pelmora/project/WWW/index.html",
                 "usr/share/pelmora/project/WWW/vendor/noble.js", "usr/share/pelmora/project/WWW/vendor/LICENSE.txt",
                 "usr/share/doc/pelmora/README.md", "usr/share/man/man1/pelmora-server.1",
                 "usr/share/man/man1/pelmora-admin.1"]:
        assert (dest / path).is_file(), path
    gateway = json.loads((dest / "etc/pelmora/config.json").read_text())
    assert gateway["deviceKeyPath"] == "/var/lib/pelmora/device.key"
    assert gateway["identityDocumentPath"] == "/var/lib/pelmora/identity.json"
    assert gateway["staticDir"] == "/var/lib/pelmora/project/WWW"
    admin = json.loads((dest / "etc/pelmora/admin-config.json").read_text())
    assert admin["host"] == "127.0.0.1"
    assert admin["config_path"] == "/etc/pelmora/config.json"
    assert admin["project_dir"] == "/var/lib/pelmora/project"
    assert admin["static_dir"] == "/usr/share/pelmora/web-settings"
    assert admin["admin_secret_file"] == "/var/lib/pelmora/admin-secret"
    assert [admin["restart_program"], *admin["restart_args"]] == [
        "systemctl", "--no-ask-password", "restart", "pelmora-server.service"]
    assert not any(k in admin for k in ("admin_secret", "allow_insecure_no_auth", "allow_public_no_auth"))


def test_units_pass_systemd_analyze_verify(dest):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # The targets our units hang off come from the host's systemd.
    subprocess.run(["cp", "-an", "/lib/systemd/system/.", str(dest / "lib/systemd/system/")], check=True)
    units = [str(dest / u) for u in UNITS]
    r = subprocess.run(["systemd-analyze", "verify", f"--root={dest}", *units], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    server = (dest / UNITS[0]).read_text()
    admin = (dest / UNITS[1]).read_text()
    for line in ["Type=notify", "WatchdogSec=10s", "Restart=on-failure", "User=pelmora", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "Environment=NO_COLOR=1", "CapabilityBoundingSet="]:
        assert line + "\n" in server, line
    for line in ["KillSignal=SIGINT", "Restart=on-failure", "User=pelmora", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "ReadWritePaths=/etc/pelmora /var/lib/pelmora", "Environment=NO_COLOR=1"]:
        assert line + "\n" in admin, line


def snapshot(state):
    return {p: (state / p).read_bytes() for p in ["device.key", "identity.json", "admin-secret", "broker.env",
                                                    "project/WWW/settings.json"]}


def test_prepare_device_makes_each_file_once(dest, tmp_path):
    state = tmp_path / "state"
    me = pwd.getpwuid(os.getuid()).pw_name
    prepare = [str(dest / "usr/libexec/pelmora/prepare-device"), str(state), str(dest / "usr/share/pelmora"), me]
    r = subprocess.run(prepare, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""

    key = serialization.load_pem_private_key((state / "device.key").read_bytes(), password=None)
    assert isinstance(key, Ed25519PrivateKey)
    assert (state / "device.key").read_text().startswith("-----BEGIN PRIVATE KEY-----\n")
    for name, mode in [("device.key", 0o600), ("admin-secret", 0o600), ("broker.env", 0o600),
                       ("identity.json", 0o640), ("project", 0o750), (".", 0o750)]:
        assert stat.S_IMODE(os.stat(state / name).st_mode) == mode, name
    settings = json.loads((state / "project/WWW/settings.json").read_text())
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert base64.b64decode(settings["devicePublicKey"], validate=True) == raw
    assert (state / "project/handsets.json").is_file()
    assert (state / "broker.env").read_text().startswith("PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD=")
    assert not list(state.glob("*.new"))

    first = snapshot(state)
    # A second install, and one after a power loss left a half-made file.
    (state / "device.key.new").write_text("half")
    assert subprocess.run(prepare, capture_output=True).returncode == 0
    assert snapshot(state) == first
    assert not list(state.glob("*.new"))

    # Another device gets its own key, identity and secrets.
    other = tmp_path / "other"
    subprocess.run(prepare[:1] + [str(other)] + prepare[2:], check=True, capture_output=True)
    theirs = snapshot(other)
    for name in ["device.key", "identity.json", "admin-secret", "broker.env"]:
        assert theirs[name] != first[name], name
