#!/usr/bin/python3
"""The demo's own small service manager.

`supervise.py run DIR` keeps, in the foreground, what `make demo` runs on a
directory that demo/prepare.sh made: pelmora-server, started again when it
ends (with a growing pause while it keeps failing) and restarted on request;
pelmora-admin beside it; and a mosquitto on 127.0.0.1 that receives the
admin's upload notice and carries the gateway's MQTT connector. Every line
of theirs is printed with the name of the program in front. SIGINT (Ctrl-C)
or SIGTERM stops all three and waits for them; each one is also told to
stop should this process die first.

`supervise.py restart DIR` is the admin's restart command: it asks the
running supervisor, over DIR/run/supervisor.sock, to restart the gateway,
and succeeds once the new gateway has started.
"""
import asyncio
import ctypes
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STARTED = b"Pelmora server started | "
# Below pelmora-admin's 30 s limit for a restart command, so that the
# refusal says why.
RESTART_WAIT = 28.0
START_WAIT = 60.0
STOP_WAIT = 15.0
MAX_PAUSE = 10.0
PR_SET_PDEATHSIG = 1


def say(name, text):
    out = sys.stdout.buffer
    out.write(f"{name:<8}| ".encode() + text + b"\n")
    out.flush()


def note(text):
    say("demo", text.encode())


def die_with_parent():
    # Runs in the child before exec: SIGTERM when the supervisor goes away.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def exit_text(code):
    return f"signal {-code}" if code < 0 else f"status {code}"


class Program:
    """One child process whose output lines go to our output."""

    def __init__(self, name, on_line=None):
        self.name = name
        self.on_line = on_line
        self.proc = None
        self.pump = None

    async def start(self, argv, env, cwd):
        self.proc = await asyncio.create_subprocess_exec(
            *argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, preexec_fn=die_with_parent, limit=1 << 24)
        self.pump = asyncio.ensure_future(self._pump(self.proc.stdout))
        return self.proc

    async def _pump(self, stream):
        while True:
            try:
                line = await stream.readline()
            except ValueError:  # a line over the limit: pass on what came
                line = await stream.read(1 << 16)
            if not line:
                return
            line = line.rstrip(b"\n")
            say(self.name, line)
            if self.on_line:
                self.on_line(line)

    @property
    def running(self):
        return self.proc is not None and self.proc.returncode is None

    async def wait(self):
        code = await self.proc.wait()
        if self.pump:
            # Shielded: a waiter given up on must not end the output.
            await asyncio.shield(self.pump)
        return code

    async def stop(self, sig=signal.SIGTERM):
        if not self.running:
            return
        try:
            # os.kill, not send_signal: that one reaps an ended child behind
            # the back of asyncio's child watcher.
            os.kill(self.proc.pid, sig)
            await asyncio.wait_for(asyncio.shield(self.wait()), STOP_WAIT)
        except ProcessLookupError:
            pass
        except asyncio.TimeoutError:
            note(f"{self.name} did not stop within {STOP_WAIT:.0f} s; killing it")
            os.kill(self.proc.pid, signal.SIGKILL)
        await self.wait()


class Demo:
    def __init__(self, root):
        self.root = root
        self.gateway_config = os.path.join(root, "config", "pelmora.conf.json")
        self.admin_config = os.path.join(root, "admin", "admin-config.json")
        self.socket_path = os.path.join(root, "run", "supervisor.sock")
        self.server = os.environ.get("PELMORA_DEMO_SERVER") or os.path.join(REPO, "build", "bin", "pelmora-server")
        self.admin_bin = os.environ.get("PELMORA_DEMO_ADMIN") or os.path.join(REPO, "build", "bin", "pelmora-admin")
        self.env = dict(os.environ, PELMORA_CONFIG_FILE=self.gateway_config,
                        PELMORA_ADMIN_CONFIG_FILE=self.admin_config)
        # The broker's password made for this demo, for the gateway alone.
        with open(os.path.join(root, "keys", "broker-password")) as f:
            self.gateway_env = dict(self.env, PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD=f.read().strip())
        self.stopping = asyncio.Event()
        # Restart requests: each a future for its answer; those taken are
        # answered by the start that follows.
        self.requests, self.taken = [], []
        self.restart_wanted = asyncio.Event()
        self.gateway = None
        self.admin = Program("admin")
        self.notices = Program("mqtt")

    # ---- the gateway -------------------------------------------------------

    def gateway_argv(self):
        argv = [self.server]
        broker_port = os.environ.get("PELMORA_DEMO_BROKER_PORT")
        if broker_port:
            argv += ["--embedded-mqtt-broker-port", broker_port]
        return argv

    async def start_gateway(self):
        """Starts a gateway; (True, pid) once it has started, else (False, why)."""
        started = asyncio.get_running_loop().create_future()

        def on_line(line):
            if line.startswith(STARTED) and not started.done():
                started.set_result(True)

        self.gateway = Program("gateway", on_line)
        try:
            proc = await self.gateway.start(self.gateway_argv(), self.gateway_env, self.root)
        except OSError as e:
            return False, f"cannot start {self.server}: {e.strerror}"
        exited = asyncio.ensure_future(self.gateway.wait())
        stop = asyncio.ensure_future(self.stopping.wait())
        done, _ = await asyncio.wait({started, exited, stop}, timeout=START_WAIT,
                                     return_when=asyncio.FIRST_COMPLETED)
        stop.cancel()
        exited.cancel()
        if started in done:
            note(f"gateway started (pid {proc.pid})")
            return True, f"pid {proc.pid}"
        if exited in done:
            return False, f"the gateway ended with {exit_text(proc.returncode)} before it started"
        if not done:
            await self.gateway.stop()
            return False, f"the gateway did not start within {START_WAIT:.0f} s"
        return False, "the demo is stopping"

    def take_requests(self):
        self.taken += self.requests
        self.requests = []
        self.restart_wanted.clear()

    def answer(self, ok, text):
        for fut in self.taken:
            if not fut.done():
                fut.set_result((ok, text))
        self.taken = []

    async def keep_gateway(self):
        pause = 0.0
        while not self.stopping.is_set():
            if pause:
                note(f"starting the gateway again in {pause:.0f} s")
                await self.first(asyncio.sleep(pause), self.restart_wanted.wait())
                if self.stopping.is_set():
                    break
            self.take_requests()
            ok, text = await self.start_gateway()
            self.answer(ok, text)
            if not ok:
                if self.stopping.is_set():
                    break
                note(text)
                pause = min(max(1.0, pause * 2), MAX_PAUSE)
                continue
            pause = 0.0
            await self.first(self.gateway.wait(), self.restart_wanted.wait())
            if self.stopping.is_set():
                break
            if self.restart_wanted.is_set():
                note("restarting the gateway")
                await self.gateway.stop()
            else:
                note(f"gateway ended with {exit_text(self.gateway.proc.returncode)}")
                pause = 1.0
        if self.gateway:
            await self.gateway.stop()
        self.take_requests()
        self.answer(False, "the demo is stopping")

    async def first(self, *aws):
        """Waits until one of aws, or stopping, is done."""
        tasks = [asyncio.ensure_future(a) for a in aws + (self.stopping.wait(),)]
        _, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in pending:
            t.cancel()

    async def serve_restarts(self):
        async def client(reader, writer):
            try:
                request = await reader.readline()
                if request.strip() != b"restart":
                    writer.write(b"failed: unknown request\n")
                elif self.stopping.is_set():
                    writer.write(b"failed: the demo is stopping\n")
                else:
                    fut = asyncio.get_running_loop().create_future()
                    self.requests.append(fut)
                    self.restart_wanted.set()
                    ok, text = await fut
                    writer.write(("ok " if ok else "failed: ").encode() + text.encode() + b"\n")
                await writer.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                writer.close()

        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        return await asyncio.start_unix_server(client, path=self.socket_path)

    # ---- the MQTT broker ---------------------------------------------------

    async def start_notices(self):
        """mosquitto on the admin's mqtt_host:mqtt_port; port 0 picks a free one."""
        program = "/usr/sbin/mosquitto"
        if not os.access(program, os.X_OK):
            note(f"{program} is missing: pelmora-admin's upload notice will fail with a warning")
            return
        config = read_json(self.admin_config)
        host, port = config.get("mqtt_host", "127.0.0.1"), int(config.get("mqtt_port", 1883))
        pick = port == 0
        for _ in range(5 if pick else 1):
            if pick:
                port = free_port(host)
            conf = os.path.join(self.root, "run", "notices.conf")
            with open(conf, "w") as f:
                f.write(f"listener {port} {host}\nallow_anonymous true\npersistence false\n"
                        f"log_dest stderr\nlog_type error\nlog_type warning\nlog_timestamp false\n"
                        f"user {broker_user()}\n")
            await self.notices.start([program, "-c", conf], self.env, self.root)
            if await accepting(host, port, self.notices):
                if pick:  # both read the broker's port from their files
                    config["mqtt_port"] = port
                    write_private_json(self.admin_config, config)
                    self.point_mqtt_connectors(port)
                note(f"MQTT broker  mqtt://{host}:{port} (upload notices on UI/topic, the gateway's MQTT connector)")
                return
            await self.notices.stop()
        note(f"no broker could listen on {host}:{port}: pelmora-admin's upload notice will fail with a warning")

    def point_mqtt_connectors(self, port):
        gw = read_json(self.gateway_config)
        for c in gw.get("connectors", []):
            if c.get("type") == "mqtt" and c.get("options", {}).get("port") == 0:
                c["options"]["port"] = port
        with open(self.gateway_config, "w") as f:
            json.dump(gw, f, indent=2)
            f.write("\n")

    # ---- the whole demo ----------------------------------------------------

    async def run(self):
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self.stopping.set)
        server = await self.serve_restarts()
        await self.start_notices()
        keeper = asyncio.ensure_future(self.keep_gateway())
        try:
            proc = await self.admin.start([self.admin_bin], self.env, self.root)
            note(f"pelmora-admin started (pid {proc.pid})")
            asyncio.ensure_future(self.watch_admin())
        except OSError as e:
            note(f"cannot start {self.admin_bin}: {e.strerror}")
        self.banner()
        await self.stopping.wait()
        note("stopping")
        server.close()
        # pelmora-admin drains its requests on SIGINT only.
        await asyncio.gather(keeper, self.admin.stop(signal.SIGINT), return_exceptions=True)
        await self.notices.stop()
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        note("stopped")

    async def watch_admin(self):
        code = await self.admin.wait()
        if not self.stopping.is_set():
            note(f"pelmora-admin ended with {exit_text(code)}; the gateway goes on")

    def banner(self):
        gw = read_json(self.gateway_config)
        admin = read_json(self.admin_config)
        tcp = next((c.get("options", {}) for c in gw.get("connectors", []) if c.get("type") == "tcp"), {})
        broker_port = os.environ.get("PELMORA_DEMO_BROKER_PORT") or "4501"
        broker_port = "a port the system picks" if broker_port == "0" else f"port {broker_port}"
        note(f"panel page   http://{gw.get('host')}:{gw.get('port')}/")
        note(f"controller   {tcp.get('host')}:{tcp.get('port')} (JSON lines over TCP)")
        note(f"admin API    http://{admin.get('host')}:{admin.get('port')}/api/admin/ (secret: {secret_in_force(admin)})")
        note(f"WS broker    {broker_port} on every interface (the gateway's embedded broker, MQTT over WebSocket: "
             f"user manager, password: cat {shown_path(os.path.join(self.root, 'keys', 'broker-password'))})")
        note("Ctrl-C stops everything")


def shown_path(path):
    """The path as a person at the repository's folder types it."""
    return os.path.relpath(path) if not os.path.relpath(path).startswith("..") else path


def secret_in_force(admin):
    """Where the admin secret that pelmora-admin started with is: never the
    secret itself. Its environment comes first, then a secret stored in its
    file (through the settings page), then the secret file."""
    if os.environ.get("PELMORA_ADMIN_SECRET") is not None:
        return "the one in PELMORA_ADMIN_SECRET"
    if os.environ.get("PELMORA_ADMIN_SECRET_FILE"):
        return "cat " + shown_path(os.environ["PELMORA_ADMIN_SECRET_FILE"])
    stored = admin.get("admin_secret")
    first = admin.get("admin_secret_file")
    if isinstance(stored, str) and stored.strip():
        return "the one stored through the settings page" + (
            f"; {shown_path(first)} holds the first, no longer valid" if isinstance(first, str) else "")
    if isinstance(first, str):
        return "cat " + shown_path(first)
    return "none set"


def broker_user():
    """The account mosquitto runs as: its own when we are root and it has one."""
    if os.geteuid() == 0:
        try:
            return pwd.getpwnam("mosquitto").pw_name
        except KeyError:
            pass
    return pwd.getpwuid(os.geteuid()).pw_name


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


async def accepting(host, port, program):
    """True once host:port accepts; False when the program ended first."""
    deadline = time.monotonic() + START_WAIT
    while time.monotonic() < deadline and program.running:
        try:
            _, writer = await asyncio.open_connection(host, port)
            writer.close()
            return True
        except OSError:
            await asyncio.sleep(0.05)
    return False


def write_private_json(path, value):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(value, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def restart(root):
    path = os.path.join(root, "run", "supervisor.sock")
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(RESTART_WAIT)
            s.connect(path)
            s.sendall(b"restart\n")
            answer = s.makefile("rb").readline().decode(errors="replace").strip()
    except socket.timeout:
        print(f"the gateway did not restart within {RESTART_WAIT:.0f} s", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"no demo supervisor at {path}: {e.strerror}", file=sys.stderr)
        return 1
    if answer.startswith("ok"):
        print(f"gateway restarted ({answer[3:]})")
        return 0
    print(f"gateway restart {answer or 'failed: no answer'}", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) != 3 or argv[1] not in ("run", "restart"):
        print("usage: supervise.py run|restart DIR", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[2])
    if argv[1] == "restart":
        return restart(root)
    asyncio.run(Demo(root).run())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
