"""The admin steps against `make demo`'s set-up: log in, download and upload
the project, read and replace the configuration, restart; each change
really restarts the gateway under the demo's supervisor, a restart that
fails puts the old version back, and the README's commands work as
written."""
import asyncio
import io
import json
import os
import re
import stat
import subprocess
import threading
import uuid
import zipfile

import paho.mqtt.client as mqtt

from conftest import ROOT
from e2e import WAIT, wait_for
from panel_client import Panel, load_device_public_key


def multipart(data, filename="project.mivo"):
    boundary = "pelmora-" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def zip_of(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def handset_list(demo):
    async def ask():
        panel = await Panel.connect(demo.ws_url, load_device_public_key(demo.path("keys", "device.key")))
        await panel.handshake()
        _, msg = await panel.request({"method": "GET", "path": "/api/v1/space/query-handsets"}, timeout=WAIT)
        await panel.close()
        return msg["handsets"]

    return asyncio.run(ask())


class Notices:
    """A subscriber on the demo's notice broker."""

    def __init__(self, port):
        self.messages = []
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="demo-test-" + uuid.uuid4().hex)
        self.client.on_connect = lambda c, *_: c.subscribe("UI/topic", qos=1)
        self.client.on_subscribe = lambda *_: self.subscribed.set()
        self.client.on_message = lambda c, u, m: self.messages.append(json.loads(m.payload))
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert self.subscribed.wait(WAIT)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def test_secret_is_made_private_and_never_printed(demo):
    for parts in [("admin", "secret"), ("admin", "admin-config.json")]:
        assert stat.S_IMODE(os.stat(demo.path(*parts)).st_mode) == 0o600, parts
    assert stat.S_IMODE(os.stat(demo.path("run")).st_mode) == 0o700
    secret = demo.secret()
    assert len(secret) >= 24
    assert not [line for line in demo.output() if secret in line]
    # Without the secret nothing is handed out.
    status, body, _ = demo.admin("POST", "/api/admin/auth/login", {"password": secret + "x"})
    assert (status, json.loads(body)) == (401, {"error": "invalid password"})
    assert demo.admin("GET", "/api/admin/config")[0] == 401


def test_upload_config_and_restart_each_restart_the_gateway(demo):
    token = demo.login()
    starts = len(demo.gateway_starts())

    # Download: the project the gateway runs, as a ZIP.
    status, body, headers = demo.admin("GET", "/api/admin/project", token=token)
    assert status == 200 and headers["Content-Type"] == "application/zip"
    files = {n: zipfile.ZipFile(io.BytesIO(body)).read(n) for n in zipfile.ZipFile(io.BytesIO(body)).namelist()
             if not n.endswith("/")}
    for name in ["handsets.json", "query-handsets.json", "images/logo.png"]:
        with open(os.path.join(ROOT, "demo", "project", name), "rb") as f:
            assert files[name] == f.read(), name

    # Upload a changed project: the gateway restarts on it, and the notice arrives.
    query = json.loads(files["query-handsets.json"])
    query["handsets"][1]["description"] = "Uploaded through the admin"
    files["query-handsets.json"] = json.dumps(query).encode()
    notices = Notices(demo.notice_port)
    try:
        body, headers = multipart(zip_of(files))
        status, answer, _ = demo.admin("POST", "/api/admin/project", body, token=token, headers=headers)
        assert (status, json.loads(answer)) == (200, {"message": "project uploaded"})
        wait_for(lambda: notices.messages, what="upload notice")
        assert notices.messages == [{"Status": "publish success", "TypeMessage": "status project"}]
    finally:
        notices.close()
    old_pid, new_pid = demo.gateway_starts()[starts - 1], demo.wait_gateway_started(starts)
    assert new_pid != old_pid and not os.path.exists(f"/proc/{old_pid}")
    assert handset_list(demo)[1]["description"] == "Uploaded through the admin"
    assert not [l for l in demo.output() if "Failed to send MQTT notification" in l]

    # Read and replace the configuration: the new gateway loads the new value.
    status, body, _ = demo.admin("GET", "/api/admin/config", token=token)
    with open(demo.path("config", "pelmora.conf.json")) as f:
        assert (status, json.loads(body)) == (200, json.load(f))
    config = json.loads(body)
    config["heartbeatIntervalMs"] = 20000
    seen = len(demo.output())
    status, answer, _ = demo.admin("PUT", "/api/admin/config", config, token=token)
    assert (status, json.loads(answer)) == (200, {"message": "config updated"})
    demo.wait_gateway_started(starts + 1)
    demo.wait_line(r"^gateway +\| .* INFO config loaded config=RuntimeConfigLog host=\"127\.0\.0\.1\" "
                   rf"port={demo.http_port} .* heartbeat_interval_ms=20000 ", start=seen)
    with open(demo.path("config", "pelmora.conf.json")) as f:
        assert json.load(f) == config

    # Restart alone.
    status, answer, _ = demo.admin("POST", "/api/admin/restart", token=token)
    assert (status, json.loads(answer)) == (200, {"message": "services restart completed"})
    demo.wait_gateway_started(starts + 2)
    assert handset_list(demo)[1]["description"] == "Uploaded through the admin"


def test_a_project_the_gateway_refuses_is_rolled_back(demo):
    token = demo.login()
    starts = len(demo.gateway_starts())
    before = handset_list(demo)
    # A listed handset without a layout: the new gateway ends at start-up.
    broken = zip_of({"query-handsets.json": json.dumps({"handsets": [{"id": "hs-x", "name": "X"}]}),
                     "handsets.json": "{}"})
    body, headers = multipart(broken)
    status, answer, _ = demo.admin("POST", "/api/admin/project", body, token=token, headers=headers)
    assert (status, json.loads(answer)) == (500, {"error": "internal server error"})
    demo.wait_line(r"^gateway +\| .*handsets.json missing layout for handset hs-x")
    demo.wait_line(r"^admin +\| gateway restart failed: the gateway ended with status 1 before it started$")
    demo.wait_line(r"^admin +\| .* ERROR admin error status=500 Internal Server Error "
                   r"error=restart command exited with status exit status: 1$")
    # The supervisor starts it again, on the project the rollback put back.
    demo.wait_gateway_started(starts)
    assert handset_list(demo) == before
    with open(demo.path("project", "query-handsets.json")) as f:
        assert [h["id"] for h in json.load(f)["handsets"]] == [h["id"] for h in before]


def test_the_readme_admin_steps_work_as_written(demo, tmp_path):
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    m = re.search(r"<!-- admin steps -->\n```sh\n(.*?)```", readme, re.S)
    assert m, "the README's admin steps block"
    script = m.group(1).replace("127.0.0.1:9090", f"127.0.0.1:{demo.admin_port}") \
                       .replace("build/demo/", demo.root + "/")
    starts = len(demo.gateway_starts())
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         timeout=4 * WAIT)
    assert run.returncode == 0, run.stdout + run.stderr
    for answer in ['{"message":"project uploaded"}', '{"message":"config updated"}',
                   '{"message":"services restart completed"}']:
        assert answer in run.stdout, run.stdout + run.stderr
    demo.wait_gateway_started(starts + 2)
    assert demo.secret() not in run.stdout + run.stderr
