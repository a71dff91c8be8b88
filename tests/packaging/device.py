"""Checks of an installed device shared by the host and container suites:
the admin API over HTTP, a secure panel against the pinned key."""
import asyncio
import base64
import json
import os
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ws", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402

from panel_client import Panel  # noqa: E402

STATE = "/var/lib/pelmora"


def http(method, url, body=None, token=None, headers=None, timeout=60):
    """(status, body bytes); never raises for an HTTP error status."""
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        hdrs.setdefault("Content-Type", "application/json")
    if token:
        hdrs["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def read_text(path):
    with open(path) as f:
        return f.read()


def admin_login(port, secret=None):
    if secret is None:
        secret = read_text(f"{STATE}/admin-secret").strip()
    status, body = http("POST", f"http://127.0.0.1:{port}/api/admin/auth/login", {"password": secret})
    assert status == 200, body
    token = json.loads(body)["token"]
    assert token
    return token


def pinned_public_key(project=f"{STATE}/project"):
    """The key the installed panel page pins, as a panel would read it."""
    settings = json.loads(read_text(f"{project}/WWW/settings.json"))
    return Ed25519PublicKey.from_public_bytes(base64.b64decode(settings["devicePublicKey"], validate=True))


def verify_panel(port, public_key, device_id):
    """A secure panel session: the server hello must verify against the
    pinned key and name this device; a sealed request must be answered."""

    async def run():
        panel = await Panel.connect(f"ws://127.0.0.1:{port}/ui-panel", public_key)
        try:
            hello = await panel.handshake()
            assert hello["identity"]["device_id"] == device_id
            t, msg = await panel.request({"type": "get_brain_stat_message"})
            assert msg.get("type") == "brain_status_message", (t, msg)
        finally:
            await panel.close()

    asyncio.run(run())
