"""The real gateway end to end: start-up line, health, the embedded broker's
one account, signals, the child's death, taken ports and broken brokers."""
import glob
import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
import pytest

from e2e import WAIT, accepts, alive, children_of, held_port, wait_for


def ready_files(pid):
    return glob.glob(os.path.join(tempfile.gettempdir(), f"pelmora-mqtt-broker-{pid}-*.ready"))


def test_startup_line_after_broker_ready_and_health(make_gateway):
    gw = make_gateway().start()
    line = gw.wait_started()
    assert line is not None, gw.stderr()
    # The broker's WebSocket port accepts by the time the line is printed.
    assert accepts(gw.broker_port)
    assert line == (f"Pelmora server started | http=127.0.0.1:{gw.http_port} ws_paths=/ui-panel,/ws,/ui,/web-client "
                    f"static_dir={gw.root}/www assets_dir={gw.root}/project connectors=conf")
    wait_for(lambda: "INFO listening http addr=127.0.0.1:%d" % gw.http_port in gw.stdout(), gw.stdout)
    with urllib.request.urlopen(f"http://127.0.0.1:{gw.http_port}/healthz", timeout=WAIT) as r:
        assert r.status == 200
    assert ready_files(gw.proc.pid) == []
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0


def mqtt_connect(port, username, password):
    result = {}
    done = threading.Event()
    client = mqtt.Client(client_id=f"e2e-{username}-{time.time_ns()}", transport="websockets")
    client.username_pw_set(username, password)

    def on_connect(c, userdata, flags, rc):
        result["rc"] = rc
        done.set()

    client.on_connect = on_connect
    client.connect("127.0.0.1", port, keepalive=10)
    client.loop_start()
    done.wait(WAIT)
    return client, result.get("rc")


def test_embedded_broker_accepts_only_the_manager_account(make_gateway):
    gw = make_gateway().start()
    assert gw.wait_started() is not None, gw.stderr()

    client, rc = mqtt_connect(gw.broker_port, "manager", gw.password)
    assert rc == 0
    got = threading.Event()
    subscribed = threading.Event()
    client.on_message = lambda c, u, m: got.set() if m.payload == b"hello" else None
    client.on_subscribe = lambda c, u, mid, qos: subscribed.set()
    client.subscribe("e2e/topic", qos=1)
    assert subscribed.wait(WAIT)
    client.publish("e2e/topic", b"hello", qos=1)
    assert got.wait(WAIT)
    client.loop_stop()
    client.disconnect()

    for user, pw in [("manager", "wrong"), ("someone", gw.password), ("manager", "tessaloni4@pwq8x3")]:
        c, rc = mqtt_connect(gw.broker_port, user, pw)
        c.loop_stop()
        assert rc not in (None, 0), (user, pw)

    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0


def test_mosquitto_lines_reach_the_console_in_our_format(make_gateway):
    gw = make_gateway(extra_config={"logLevel": "info,pelmora_server::mqtt_broker::mosquitto=debug"}).start()
    assert gw.wait_started() is not None, gw.stderr()
    client, rc = mqtt_connect(gw.broker_port, "manager", gw.password)
    client.loop_stop()
    client.disconnect()
    assert rc == 0
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
    ours = [re.compile(stamp + r" DEBUG mosquitto line=mosquitto version \S+ running"),
            re.compile(stamp + r" DEBUG mosquitto line=New client connected from .* u'manager'\)\.")]
    if os.geteuid() == 0:
        ours.append(re.compile(stamp + r"  WARN mosquitto line=Warning: Mosquitto should not be run as root"))
    wait_for(lambda: all(any(p.match(l) for l in gw.out) for p in ours), gw.stdout)
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0
    # Nothing of mosquitto's own output passes by our log.
    assert "mosquitto" not in gw.stderr(), gw.stderr()
    assert not [l for l in gw.out if "pelmora-mosquitto" in l or re.match(r"\d+: ", l)], gw.stdout()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_exits_0_and_leaves_no_broker_behind(make_gateway, sig):
    gw = make_gateway().start()
    assert gw.wait_started() is not None, gw.stderr()
    child = gw.broker_child()
    assert child is not None
    engines = [p for p in children_of(child) if alive(p)]
    assert engines, "the broker child runs its MQTT engine"
    gw.proc.send_signal(sig)
    assert gw.wait_exit() == 0
    assert "Error" not in gw.stderr().replace("Warning", "")
    wait_for(lambda: not alive(child) and not any(alive(p) for p in engines), "the broker child and its engines gone")
    assert not accepts(gw.broker_port)
    assert ready_files(gw.proc.pid) == []
    assert "stopping embedded mqtt broker process" in gw.stdout()


def test_second_signal_during_shutdown_changes_nothing(make_gateway):
    gw = make_gateway().start()
    assert gw.wait_started() is not None, gw.stderr()
    gw.proc.send_signal(signal.SIGTERM)
    gw.proc.send_signal(signal.SIGINT)
    assert gw.wait_exit() == 0


def test_killing_the_broker_child_ends_the_gateway_with_status_1(make_gateway):
    gw = make_gateway().start()
    assert gw.wait_started() is not None, gw.stderr()
    child = gw.broker_child()
    os.kill(child, signal.SIGKILL)
    assert gw.wait_exit() == 1
    assert (f"Error: embedded mqtt broker process on websocket port {gw.broker_port} exited unexpectedly with "
            "signal: 9") in gw.stderr()
    assert "embedded mqtt broker process already stopped" in gw.stdout()
    wait_for(lambda: not accepts(gw.broker_port), "the broker port closed")
    assert ready_files(gw.proc.pid) == []


def test_taken_http_port_fails_start_up(make_gateway):
    gw = make_gateway()
    with socket.socket() as s:
        # held_port() holds the port with SO_REUSEADDR; taking it needs the same.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", gw.http_port))
        s.listen()
        gw.start()
        assert gw.wait_exit() == 1
    assert gw.stderr().endswith(f"Error: failed to bind http listener on 127.0.0.1:{gw.http_port}\n\nCaused by:\n"
                                "    Address already in use (os error 98)\n"), gw.stderr()
    # Nothing was started after the listener failed.
    assert "Starting embedded MQTT broker" not in gw.stdout()
    assert gw.started_line is None


def test_taken_broker_port_fails_start_up(make_gateway):
    gw = make_gateway()
    with socket.socket() as s:
        # held_port() holds the port with SO_REUSEADDR; taking it needs the same.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", gw.broker_port))
        s.listen()
        gw.start()
        assert gw.wait_exit() == 1
    assert "Error: embedded mqtt broker child process exited before readiness with exit status: 1" in gw.stderr()
    assert gw.started_line is None
    assert ready_files(gw.proc.pid) == []


FAKE_EXITS = "#!/bin/sh\nexit 3\n"
FAKE_SILENT = "#!/bin/sh\nexec sleep 30\n"
# Listens on the Unix socket named in the configuration it is given, accepts
# the readiness probe, then dies at once.
FAKE_DIES = """#!/usr/bin/python3
import os, socket, sys
conf = open(sys.argv[sys.argv.index("-c") + 1]).read().split()
path = conf[conf.index("unix_socket_path") + 1] if "unix_socket_path" in conf else None
if path is None:
    for i, w in enumerate(conf):
        if w == "listener" and conf[i + 1] == "0":
            path = conf[i + 2]
            break
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen()
s.settimeout(5)
try:
    c, _ = s.accept()
except OSError:
    pass
# Gone at once after the first connection: within the 100 ms that still
# count as before readiness, however loaded the machine is.
os._exit(4)
"""


@pytest.mark.parametrize("script,messages", [
    (FAKE_EXITS, ["embedded mqtt broker child process exited before readiness with exit status: 1"]),
    (FAKE_SILENT, ["embedded mqtt broker child process did not report readiness within 5s",
                   "embedded mqtt broker child process exited before readiness with exit status: 1"]),
    (FAKE_DIES, ["embedded mqtt broker child process exited before readiness with exit status: 1"]),
], ids=["exits-early", "never-listens", "dies-after-listening"])
def test_broken_broker_program_fails_start_up(make_gateway, gateway_dir, script, messages):
    fake = os.path.join(gateway_dir, "fake-broker")
    with open(fake, "w") as f:
        f.write(script)
    os.chmod(fake, stat.S_IRWXU)
    gw = make_gateway(extra_config={"embeddedMqttBrokerProgram": fake}).start()
    assert gw.wait_exit() == 1
    err = gw.stderr()
    assert any(("Error: " + m) in err for m in messages), err
    assert gw.started_line is None
    assert ready_files(gw.proc.pid) == []


def test_connectors_start_in_file_order(make_gateway):
    tcp_port, dead_broker = held_port(), held_port()
    gw = make_gateway(extra_config={"connectors": [
        {"id": "ctl", "type": "tcp", "options": {"host": "127.0.0.1", "port": tcp_port}},
        {"id": "off", "type": "bogus", "enabled": False},
        {"id": "bus", "type": "mqtt", "options": {"host": "127.0.0.1", "port": dead_broker, "clientId": "gw-e2e"}},
    ]}).start()
    assert gw.wait_started() is not None, gw.stderr()
    out = gw.stdout()
    assert f"starting connector connector_id=ctl kind=tcp host=127.0.0.1 port={tcp_port}" in out
    assert ("starting connector connector_id=bus kind=mqtt host=127.0.0.1 port=%d prefix=pelmora client_id=gw-e2e "
            "qos=1 retain=false clean_session=true" % dead_broker) in out
    assert accepts(tcp_port)
    # An unreachable MQTT broker never stops the gateway.
    time.sleep(1.0)
    assert gw.proc.poll() is None
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0


def test_two_tcp_connectors_on_one_port_fail_start_up(make_gateway):
    port = held_port()
    entry = {"type": "tcp", "options": {"host": "127.0.0.1", "port": port}}
    gw = make_gateway(extra_config={"connectors": [dict(entry, id="a"), dict(entry, id="b")]}).start()
    assert gw.wait_exit() == 1
    assert gw.stderr().endswith(f"Error: failed to bind tcp connector on 127.0.0.1:{port}\n\nCaused by:\n"
                                "    Address already in use (os error 98)\n"), gw.stderr()
    assert "Starting embedded MQTT broker" not in gw.stdout()


def test_a_panel_reaches_the_real_gateway_on_the_demo_project(make_gateway):
    """The real binary with the bundled demo project: secure session, the
    handset list, and a layout, through the independent panel client."""
    import asyncio
    import json
    import shutil
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ws", "e2e"))
    from panel_client import Panel, load_device_public_key

    gw = make_gateway()
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "..", "demo", "project")
    shutil.rmtree(f"{gw.root}/project")
    shutil.copytree(demo, f"{gw.root}/project")
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    listed = json.load(open(f"{gw.root}/project/query-handsets.json"))["handsets"]
    layouts = json.load(open(f"{gw.root}/project/handsets.json"))
    first = listed[0]["id"]

    async def session():
        p = await Panel.connect(f"ws://127.0.0.1:{gw.http_port}/ui-panel", load_device_public_key(f"{gw.root}/device.key"))
        try:
            await p.handshake()
            _, reply = await p.request({"method": "GET", "path": "/api/v1/space/query-handsets"})
            assert reply == {"handsets": listed, "type": "handset_collection_message"}
            _, layout = await p.request({"method": "GET", "path": f"/api/v1/space/layout/{first}"})
            assert layout["handset"]["handset_id"] == first
            assert layout["handset"].keys() == layouts[first]["handset"].keys() | {"handset_id"}
        finally:
            await p.close()

    asyncio.run(session())
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0


def test_files_dated_after_2038_are_read(make_gateway):
    """Every file and directory of the set-up dated 2040. On 32-bit ARM the
    stat family fails for them with the system's 32-bit time_t; the gateway
    reads its configuration, identity, key and front end all the same."""
    gw = make_gateway()
    when = 2214131696  # 2040-02-29T12:34:56Z
    for top, dirs, files in os.walk(gw.root):
        for name in dirs + files:
            os.utime(os.path.join(top, name), (when, when), follow_symlinks=False)
    os.utime(gw.root, (when, when))
    assert os.stat(gw.config_path).st_mtime == when
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    with urllib.request.urlopen(f"http://127.0.0.1:{gw.http_port}/", timeout=WAIT) as r:
        assert r.read() == b"<html>front</html>"
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0


def start_mosquitto(root, port):
    """A plain MQTT broker for the gateway's connector; its log names the
    clients that connect."""
    conf, log = os.path.join(root, "controller-broker.conf"), os.path.join(root, "controller-broker.log")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type all\n")
    # Written by us: mosquitto gives up root before it would open a log file.
    with open(log, "w") as out:
        return subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=out), log


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_planned_stop_and_controller_disconnect_log_no_warning(make_gateway, gateway_dir):
    """Ends the gateway brings about itself are not failures: a controller
    that leaves, and a stop with both kinds of connector live."""
    tcp_port, mqtt_port = held_port(), held_port()
    broker, broker_log = start_mosquitto(gateway_dir, mqtt_port)
    try:
        wait_for(lambda: accepts(mqtt_port), "the MQTT broker listening")
        gw = make_gateway(extra_config={"connectors": [
            {"id": "ctl", "type": "tcp", "options": {"host": "127.0.0.1", "port": tcp_port}},
            {"id": "bus", "type": "mqtt", "options": {"host": "127.0.0.1", "port": mqtt_port, "clientId": "gw-stop"}},
        ]}).start()
        assert gw.wait_started() is not None, gw.stderr()
        wait_for(lambda: "as gw-stop" in read_text(broker_log), "the MQTT connector connected")
        controllers = []
        for _ in range(2):
            c = socket.create_connection(("127.0.0.1", tcp_port), timeout=WAIT)
            c.sendall(b'{"type":"hello"}\n')
            assert b'"type":"hello"' in c.makefile("rb").readline()
            controllers.append(c)
        controllers.pop().close()
        wait_for(lambda: "tcp client disconnected" in gw.stdout(), "the controller's close seen")
        gw.proc.send_signal(signal.SIGTERM)
        assert gw.wait_exit() == 0
        ours = [l for l in gw.out if "mosquitto line=" not in l]
        assert not [l for l in ours if re.search(r"\b(WARN|ERROR)\b", l)], "".join(ours)
        assert "connector task failed" not in gw.stdout()
    finally:
        broker.terminate()
        broker.wait()


def test_a_tap_inside_the_batching_window_leaves_every_panel_on_the_stored_state(make_gateway):
    """Batching at its default window: a controller sets the living room's
    light, and a panel taps it before the window closes. Every panel ends on
    what the gateway stores, trial after trial. The tapper is judged where
    its tap left before the controller's change reached its socket (the
    gateway still held it, and sends the result back to it as well)."""
    import asyncio
    import json
    import shutil
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "ws", "e2e"))
    from panel_client import Panel, load_device_public_key

    tcp_port = held_port()
    gw = make_gateway(extra_config={"connectors": [
        {"id": "ctl", "type": "tcp", "options": {"host": "127.0.0.1", "port": tcp_port}}]})
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "..", "demo", "project")
    shutil.rmtree(f"{gw.root}/project")
    shutil.copytree(demo, f"{gw.root}/project")
    gw.start()
    assert gw.wait_started() is not None, gw.stderr()
    handset, light = "hs-living-room", "btn-light"

    controller = socket.create_connection(("127.0.0.1", tcp_port), timeout=WAIT)
    lines = controller.makefile("rb")

    def stored_light():
        controller.sendall(json.dumps({"type": "get_states", "handsets": [handset]}).encode() + b"\n")
        (states,) = json.loads(lines.readline()).values()
        return states.get("uiState", {}).get(light, "default")

    def light_of(shown, messages):
        for _, m in messages:
            for d in m.get("deltas", []):
                if d["view_id"] == light and d["property_name"] == "uiState":
                    shown = d["new_value"]
        return shown

    async def drain(p, seconds):
        got = []
        try:
            while True:
                got.append(await p.recv_non_status(seconds))
        except asyncio.TimeoutError:
            return got

    async def session():
        key = load_device_public_key(f"{gw.root}/device.key")
        panels = []
        for _ in range(2):
            p = await Panel.connect(f"ws://127.0.0.1:{gw.http_port}/ui-panel", key)
            await p.handshake()
            await p.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": handset}})
            panels.append(p)
        tapper, other = panels
        shown = {id(p): light_of("default", await drain(p, 0.3)) for p in panels}
        judged = 0
        for trial in range(5):
            controller.sendall(json.dumps({"UI": "Living room", "actions": [
                {"name": "Ceiling light", "event": "uiState", "value": "pressed"}]}).encode() + b"\n")
            await tapper.send({"method": "POST", "path": "/api/v1/event",
                               "body": {"handset_id": handset, "view_id": light, "gesture": "tap"}})
            # The tapper shows its tap at once.
            shown[id(tapper)] = "default" if shown[id(tapper)] == "pressed" else "pressed"
            seen = {id(p): await drain(p, 0.3) for p in panels}
            stored = stored_light()
            assert light_of(shown[id(other)], seen[id(other)]) == stored, (trial, seen[id(other)])
            tapper_deltas = [m for _, m in seen[id(tapper)] if m.get("deltas")]
            # A change and no result after it: the change was on its way
            # before the tap left, which no gateway can tell.
            if len(tapper_deltas) != 1:
                judged += 1
                assert light_of(shown[id(tapper)], seen[id(tapper)]) == stored, (trial, seen[id(tapper)])
            for p in panels:
                shown[id(p)] = stored
        for p in panels:
            await p.close()
        return judged

    judged = asyncio.run(session())
    assert judged >= 3, f"the tap came late in {5 - judged} of 5 trials"
    controller.close()
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0
