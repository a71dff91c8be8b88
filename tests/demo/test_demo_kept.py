"""`make demo` run again on the same directory keeps what the operator
changed through pelmora-admin (the admin secret, the gateway configuration,
the project), its banner names the admin secret in force (the first one's
file, then the one stored through the settings page), and the gateway's
embedded broker has a password of the demo's own, not the built-in one."""
import json
import os
import stat

from conftest import Demo, check_stopped_cleanly
from e2e import broker_accepts, children_of, listening_ports, wait_for

BUILT_IN_BROKER_PASSWORD = "tessaloni4@pwq8x3"
NEW_SECRET = "a secret the operator chose 42"
KEPT = [("config", "pelmora.conf.json"), ("admin", "admin-config.json"), ("admin", "secret"),
        ("keys", "broker-password"), ("keys", "device.key"), ("project", "query-handsets.json")]


def broker_port(demo):
    child = wait_for(lambda: next(iter(children_of(demo.gateway_starts()[-1])), None), what="the broker child")
    return wait_for(lambda: next(iter(listening_ports(child)), None), what="the broker listening")


def banner(demo, label):
    return next(line for line in demo.output() if line.startswith(f"demo    | {label} "))


def read(demo, parts):
    with open(demo.path(*parts), "rb") as f:
        return f.read()


def test_a_second_make_demo_keeps_the_operators_changes(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("kept"))
    first = Demo(root)
    try:
        password = read(first, ("keys", "broker-password")).decode().strip()
        assert stat.S_IMODE(os.stat(first.path("keys", "broker-password")).st_mode) == 0o600
        assert len(password) >= 24 and password != BUILT_IN_BROKER_PASSWORD
        assert not [line for line in first.output() if password in line]
        assert banner(first, "WS broker").endswith(f"password: cat {first.path('keys', 'broker-password')})")
        assert f"made the admin secret: cat {first.path('admin', 'secret')} shows it " \
               "(one stored through the settings page replaces it)" in first.output()
        assert banner(first, "admin API").endswith(f"(secret: cat {first.path('admin', 'secret')})")
        port = broker_port(first)
        assert broker_accepts(port, password)
        assert not broker_accepts(port, BUILT_IN_BROKER_PASSWORD)

        token = first.login()
        status, body, _ = first.admin("PUT", "/api/admin/admin-config", {"admin_secret": NEW_SECRET}, token=token)
        assert (status, json.loads(body)) == (200, {"message": "admin config updated, restart admin service to apply"})
    finally:
        check_stopped_cleanly(first)

    # What a replacement through pelmora-admin leaves, written as it would.
    with open(first.path("config", "pelmora.conf.json")) as f:
        config = json.load(f)
    config["logLevel"] = "debug"
    with open(first.path("config", "pelmora.conf.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(first.path("project", "query-handsets.json")) as f:
        query = json.load(f)
    query["handsets"][0]["description"] = "Uploaded by the operator"
    with open(first.path("project", "query-handsets.json"), "w") as f:
        json.dump(query, f)
    before = {parts: read(first, parts) for parts in KEPT}

    second = Demo(root)
    try:
        for parts in KEPT:
            assert read(second, parts) == before[parts], os.path.join(*parts)
        assert f"kept {second.path('config', 'pelmora.conf.json')} (remove it to write it anew)" in second.output()
        # The secret stored through the admin is the one in force now, and the banner says so.
        assert second.admin("POST", "/api/admin/auth/login", {"password": NEW_SECRET})[0] == 200
        assert second.admin("POST", "/api/admin/auth/login", {"password": second.secret()})[0] == 401
        assert banner(second, "admin API").endswith(
            f"(secret: the one stored through the settings page; {second.path('admin', 'secret')} holds the first, "
            "no longer valid)")
        assert not [line for line in second.output() if "made the admin secret" in line]
        assert broker_accepts(broker_port(second), before[("keys", "broker-password")].decode().strip())
        # The gateway runs the kept configuration.
        assert any('log_level="debug"' in line for line in second.output() if line.startswith("gateway"))
    finally:
        check_stopped_cleanly(second)
