"""What runs on the test hosts: the gateway (the sanitizer build's
pelmora-server) with its log, a plain TCP JSON-lines controller, secure
panels (tests/ws/e2e/panel_client.py) on sockets made inside their hosts,
an MQTT client (paho), a mosquitto broker and a two-node RabbitMQ cluster."""
import asyncio
import json
import os
import pwd
import re
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

from e2e import WAIT, Fatal, listening_ports, until, wait_for
from panel_client import Panel, load_device_public_key

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.environ.get("PELMORA_SERVER", os.path.join(ROOT, "build", "sanitize", "bin", "pelmora-server"))
MOSQUITTO = "/usr/sbin/mosquitto"
PROJECT = os.path.join(ROOT, "demo", "project")
LIVING_ROOM = ("Living room", "hs-living-room")


def text_command(handset, element, value):
    return {"UI": handset, "actions": [{"name": element, "event": "text", "value": value}]}


class Gateway:
    """pelmora-server on `host` with the demo project, listening on the
    host's address (ports chosen by the system) for panels and TCP
    controllers, with an MQTT connector of `mqtt` options when given; its
    log kept line by line with the time each line arrived."""

    def __init__(self, lab, host, name="gw", config=None, mqtt=None):
        self.lab = lab
        self.host = host
        self.name = name
        self.root = os.path.join(lab.dir, name)
        os.makedirs(os.path.join(self.root, "www"))
        with open(os.path.join(self.root, "www", "index.html"), "w") as f:
            f.write("<html>panel</html>")
        self.key = os.path.join(self.root, "device.key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.public_key = load_device_public_key(self.key)
        with open(os.path.join(self.root, "identity.json"), "w") as f:
            json.dump({"device_id": f"network-{name}"}, f)
        cfg = {
            "host": host.address,
            "port": 0,
            "logLevel": "info",
            "staticDir": os.path.join(self.root, "www"),
            "assetsDir": PROJECT,
            "identityDocumentPath": os.path.join(self.root, "identity.json"),
            "deviceKeyPath": self.key,
            "embeddedMqttBrokerPassword": "network-test-broker-pw",
            "embeddedMqttBrokerProgram": MOSQUITTO,
            "connectors": [{"id": "tcp", "type": "tcp", "enabled": True,
                            "options": {"host": host.address, "port": 0}}],
        }
        if mqtt:
            cfg["connectors"].append({"id": "mqtt", "type": "mqtt", "enabled": True, "options": mqtt})
        cfg.update(config or {})
        self.config_path = os.path.join(self.root, "config.json")
        with open(self.config_path, "w") as f:
            json.dump(cfg, f)
        self.lines = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self):
        env = dict(os.environ, NO_COLOR="1", PELMORA_CONFIG_FILE=self.config_path,
                   # A small quarantine keeps the resident size a measure of
                   # what the gateway holds, not of what ASan keeps back.
                   ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:quarantine_size_mb=8",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        self.proc = self.host.popen([SERVER], env=env)
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_line(r"^Pelmora server started \| ")
        self.tcp_port = int(self.wait_line(r"INFO tcp listening addr=[0-9.]+:(\d+)")[1].group(1))
        self.http_port = wait_for(lambda: self._only(listening_ports(self.proc.pid) - {self.tcp_port}),
                                  f"{self.name} listening for panels")
        return self

    @staticmethod
    def _only(ports):
        assert len(ports) == 1, ports
        return next(iter(ports))

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def find(self, pattern, after=0.0):
        """(time, match) of the first line from `after` on matching pattern."""
        rx = re.compile(pattern)
        with self.cond:
            for t, line in self.lines:
                if t >= after:
                    m = rx.search(line)
                    if m:
                        return t, m
        return None

    def count(self, pattern, after=0.0):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for t, line in self.lines if t >= after and rx.search(line))

    def wait_line(self, pattern, after=0.0, timeout=WAIT):
        def found():
            if self.proc.poll() is not None:
                raise Fatal(f"{self.name} ended ({self.proc.returncode}):\n{self.tail()}")
            return self.find(pattern, after)

        try:
            return wait_for(found, pattern, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.tail()}") from None

    async def until_line(self, pattern, after=0.0, timeout=WAIT):
        return await until(lambda: self.find(pattern, after), lambda: f"{pattern}\n{self.tail()}", timeout)

    def tail(self, n=40):
        with self.cond:
            return "\n".join(line for _, line in self.lines[-n:])

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

    def url(self):
        return f"ws://{self.host.address}:{self.http_port}/ui-panel"

    def stop(self):
        """Ends the gateway by SIGTERM: it must exit 0, and neither
        sanitizer may have reported anything."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)
        with self.cond:
            faults = [line for _, line in self.lines if "Sanitizer" in line or "runtime error:" in line]
        assert not faults, self.tail(80)
        assert self.proc.returncode == 0, self.tail()


async def open_panel(host, gateway, handset=LIVING_ROOM[1]):
    """A panel on `host`: connected, its secure session open and attached
    to `handset`, its snapshot (the stored states) read. Returns (panel,
    snapshot deltas)."""
    sock = await asyncio.to_thread(host.connect, gateway.host.address, gateway.http_port)
    panel = await Panel.connect(gateway.url(), gateway.public_key, sock=sock)
    await panel.handshake()
    await panel.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": handset}})
    _, snapshot = await panel.recv_until(lambda t, m: t == "handset_delta_message")
    return panel, snapshot["deltas"]


async def tap(panel, view_id, handset=LIVING_ROOM[1]):
    await panel.send({"method": "POST", "path": "/api/v1/event",
                      "body": {"handset_id": handset, "view_id": view_id, "gesture": "tap"}})


def delta_value(deltas, view_id, prop):
    for d in deltas:
        if d.get("view_id") == view_id and d.get("property_name") == prop:
            return d.get("new_value")
    return None


class StatusWatch:
    """Reads a panel in the background and keeps every text its Status
    element is given, with the time it arrived."""

    def __init__(self, panel):
        self.panel = panel
        self.texts = []
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        while True:
            t, msg = await self.panel.recv()
            if t == "handset_delta_message":
                now = time.monotonic()
                self.texts.extend((now, d["new_value"]) for d in msg["deltas"]
                                  if d.get("view_id") == "txt-status" and d.get("property_name") == "text")

    async def until_shown(self, publish, prefix, timeout=WAIT):
        """Publishes a fresh Status text (`publish(command)`) every 250 ms
        until the panel shows one of them: (text, published at, shown at)
        of the first one shown."""
        sent = {}
        deadline = time.monotonic() + timeout
        while True:
            shown = [(t, v) for t, v in self.texts if v in sent]
            if shown:
                t, v = shown[0]
                return v, sent[v], t
            assert not self.task.done(), self.task.exception()
            assert time.monotonic() < deadline, f"no {prefix!r} command shown within {timeout:g} s"
            value = f"{prefix} {len(sent)}"
            sent[value] = time.monotonic()
            publish(text_command(LIVING_ROOM[0], "Status", value))
            await asyncio.sleep(0.25)

    def stop(self):
        self.task.cancel()


class Controller:
    """A controller on the TCP JSON-lines protocol, from a host of the lab."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def connect(cls, host, gateway, source=None, timeout=WAIT):
        sock = await asyncio.to_thread(host.connect, gateway.host.address, gateway.tcp_port, timeout, source)
        reader, writer = await asyncio.open_connection(sock=sock)
        return cls(reader, writer)

    async def send(self, message):
        self.writer.write((json.dumps(message) + "\n").encode())
        await self.writer.drain()

    async def recv(self, timeout=WAIT):
        line = await asyncio.wait_for(self.reader.readline(), timeout)
        if not line:
            raise EOFError("the gateway closed the connection")
        return json.loads(line)

    async def recv_until(self, pred, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            message = await self.recv(max(0.001, deadline - time.monotonic()))
            if pred(message):
                return message

    async def hello(self, resume=None, timeout=WAIT):
        await self.send({"type": "hello", **({"resume": resume} if resume else {})})
        return await self.recv_until(lambda m: m.get("type") == "hello", timeout)

    async def subscribe(self, *handsets):
        await self.send({"type": "subscribe", "handsets": list(handsets)})
        return await self.recv_until(lambda m: m.get("type") == "subscribed")

    def abort(self):
        transport = self.writer.transport
        if transport is not None:
            transport.abort()


def ui_event(message, handset=LIVING_ROOM[0]):
    """The (event, Client) of a ui.event line for `handset`, or None."""
    ui = message.get("UI") if isinstance(message, dict) else None
    if isinstance(ui, dict) and isinstance(ui.get(handset), dict):
        return ui[handset].get("event"), message.get("Client")
    return None


class MqttClient:
    """A paho client on `host`; every message it receives kept with its
    arrival time. Its socket is made inside the host, so it must not need
    to reconnect (paho would do that from its own thread's namespace)."""

    def __init__(self, host, broker_address, port, client_id):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id, clean_session=True)
        self.client.on_message = self._on_message
        self.connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: self.connected.set() if rc == 0 else None
        host.run_here(lambda: self.client.connect(broker_address, port, keepalive=60))
        self.client.loop_start()
        assert self.connected.wait(WAIT), "the MQTT client was not accepted"

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, msg.payload.decode()))

    def subscribe(self, topic):
        done = threading.Event()
        self.client.on_subscribe = lambda c, u, mid, qos: done.set()
        self.client.subscribe(topic, qos=1)
        assert done.wait(WAIT), f"subscription to {topic} not acknowledged"

    def publish(self, topic, payload):
        self.client.publish(topic, json.dumps(payload), qos=1)

    def received(self, after=0.0):
        with self.lock:
            return [m for m in self.messages if m[0] >= after]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def start_mosquitto(lab, host, port=1883):
    """A plain MQTT broker on `host` (its own namespace: the port is free)."""
    conf = os.path.join(lab.dir, f"mosquitto-{host.name}.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} {host.address}\nallow_anonymous true\nlog_dest stderr\n"
                f"user {pwd.getpwuid(os.geteuid()).pw_name}\n")
    proc = host.popen([MOSQUITTO, "-c", conf], log=f"mosquitto-{host.name}")
    wait_for(lambda: any(l.endswith(f":{port}") or f":{port} " in l for l in host.sh("ss", "-Hltn").splitlines()),
             "mosquitto listening")
    return proc


class RabbitCluster:
    """Two RabbitMQ nodes (rabbitmq_mqtt enabled) on one broker host,
    clustered: node N takes MQTT on port 1882+N. Each node keeps its files
    in a directory of the lab owned by the rabbitmq user; both share the
    system's Erlang cookie."""

    def __init__(self, lab, host):
        self.lab = lab
        self.host = host
        self.procs = {}
        self.starts = 0
        os.chmod(lab.dir, 0o755)
        user = pwd.getpwnam("rabbitmq")
        for n in (1, 2):
            d = self.dir(n)
            os.makedirs(d)
            with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
                f.write(f"listeners.tcp.default = {5671 + n}\nmqtt.listeners.tcp.default = {self.mqtt_port(n)}\n"
                        "loopback_users = none\n")
            with open(os.path.join(d, "enabled_plugins"), "w") as f:
                f.write("[rabbitmq_mqtt].\n")
            for path in [d] + [os.path.join(d, x) for x in os.listdir(d)]:
                os.chown(path, user.pw_uid, user.pw_gid)

    def dir(self, n):
        return os.path.join(self.lab.dir, f"rabbit{n}")

    @staticmethod
    def node(n):
        return f"rabbit{n}@localhost"

    @staticmethod
    def mqtt_port(n):
        return 1882 + n

    def env(self, n):
        d = self.dir(n)
        return dict(os.environ, RABBITMQ_NODENAME=self.node(n), RABBITMQ_CONFIG_FILE=os.path.join(d, "rabbitmq"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(d, "enabled_plugins"),
                    RABBITMQ_MNESIA_BASE=os.path.join(d, "mnesia"), RABBITMQ_LOG_BASE=os.path.join(d, "log"),
                    RABBITMQ_DIST_PORT=str(25671 + n))

    def ctl(self, n, *args, check=True):
        r = subprocess.run(self.host.cmd("rabbitmqctl", "-n", self.node(n), *args), env=self.env(n),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if check and r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, args, r.stdout, r.stderr)
        return r.returncode == 0

    def start_node(self, n):
        self.starts += 1
        log = f"rabbit{n}-{self.starts}"
        self.procs[n] = (self.host.popen(["rabbitmq-server"], env=self.env(n), log=log), log)

    def wait_node(self, n):
        proc, log = self.procs[n]

        def up():
            if proc.poll() is not None:
                raise Fatal(f"node {n} ended:\n" + self.lab.log(log)[-3000:])
            return self.ctl(n, "status", check=False) and self.mqtt_listening(n)

        wait_for(up, f"RabbitMQ node {n} up", step=0.5)

    def mqtt_listening(self, n):
        return any(f":{self.mqtt_port(n)} " in l for l in self.host.sh("ss", "-Hltn").splitlines())

    def start(self):
        for n in (1, 2):
            self.start_node(n)
        for n in (1, 2):
            self.wait_node(n)
        self.ctl(2, "stop_app")
        self.ctl(2, "join_cluster", self.node(1))
        self.ctl(2, "start_app")
        self.wait_node(2)
        return self

    def stop_node(self, n):
        self.ctl(n, "stop")
        self.procs[n][0].wait(WAIT)
