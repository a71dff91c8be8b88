"""Test hosts in network namespaces: a switch namespace holding the LAN's
bridge, one namespace per host with a veth link to it, Wi-Fi segments whose
uplink runs through vde2's wirefilter (delay, jitter, loss), partitions by
nftables, and links taken down without a FIN.

A Lab owns everything it makes: its namespaces (named after this process,
so that concurrent runs never meet), the processes it starts in them, and
every process found in them at the end. Lab.close() removes all of it,
also after a failure; labs left by a run that was killed are removed by
the next one (remove_stale_labs).

Sockets are made inside a host by a short-lived thread that enters the
host's namespace (setns) and connects there; the socket stays in that
namespace when the thread ends. So one test process can be many hosts, and
measures every delivery on one clock."""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from e2e import WAIT, wait_for

PREFIX = "pelnet"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def sh(*args, check=True, input=None):
    """Runs a command; its output, or CalledProcessError carrying stderr."""
    r = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise subprocess.CalledProcessError(r.returncode, args, r.stdout, r.stderr)
    return r.stdout


def _namespaces():
    try:
        return sorted(os.listdir("/run/netns"))
    except FileNotFoundError:
        return []


def _kill_namespace(ns):
    """Ends every process inside namespace ns, also those its processes
    start while they end (SIGTERM, after 5 s SIGKILL), then removes it."""
    start = time.monotonic()
    while True:
        pids = [int(p) for p in sh("ip", "netns", "pids", ns, check=False).split()]
        if not pids or time.monotonic() - start > WAIT:
            break
        sig = signal.SIGTERM if time.monotonic() - start < 5 else signal.SIGKILL
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    sh("ip", "netns", "del", ns, check=False)


def _stale(name):
    m = re.match(rf"{PREFIX}(\d+)-", name)
    return m and not os.path.exists(f"/proc/{m.group(1)}")


def remove_stale_labs():
    """Removes the namespaces and directories of earlier runs whose
    process is gone."""
    for ns in _namespaces():
        if _stale(ns):
            _kill_namespace(ns)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        if _stale(name):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def in_namespace(ns, fn):
    """fn() run on a thread inside namespace ns; its result or exception."""
    out = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns {ns}")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class Host:
    def __init__(self, lab, name, address):
        self.lab = lab
        self.name = name
        self.ns = f"{lab.prefix}-{name}"
        self.address = address
        self.addresses = [address]

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.ns, *args]

    def sh(self, *args, check=True):
        return sh(*self.cmd(*args), check=check)

    def popen(self, args, **kw):
        return self.lab.popen(self.cmd(*args), **kw)

    def connect(self, address, port, timeout=WAIT, source=None):
        """A TCP socket connected from this host (from `source`, one of its
        addresses, when given), blocking."""

        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(timeout)
                if source:
                    s.bind((source, 0))
                s.connect((address, port))
                s.settimeout(None)
                return s
            except BaseException:
                s.close()
                raise

        return in_namespace(self.ns, make)

    def run_here(self, fn):
        return in_namespace(self.ns, fn)

    def add_address(self, address):
        address = f"{self.lab.net}.{address}"
        self.sh("ip", "addr", "add", f"{address}/{self.lab.prefix_len}", "dev", "eth0")
        self.addresses.append(address)
        return address

    def link_down(self):
        """The host's link goes away without a word, as a tablet's Wi-Fi does."""
        self.sh("ip", "link", "set", "eth0", "down")

    def link_up(self):
        self.sh("ip", "link", "set", "eth0", "up")
        if self.lab.pinned:  # taking the link down dropped the host's entries
            self.lab.pin_neighbours(self)

    def mac(self):
        return re.search(r"link/ether ([0-9a-f:]+)", sh("ip", "-n", self.ns, "link", "show", "eth0")).group(1)

    def tcp_connections(self, port=None):
        """(local, peer, send queue bytes) of this host's established TCP
        connections, optionally those with `port` on either end."""
        rows = []
        for line in self.sh("ss", "-Htn", "state", "established").splitlines():
            cols = line.split()
            if len(cols) < 4:
                continue
            send_q, local, peer = int(cols[1]), cols[2], cols[3]
            if port is None or local.endswith(f":{port}") or peer.endswith(f":{port}"):
                rows.append((local, peer, send_q))
        return rows

    def block(self, address):
        """A partition: nothing passes between this host and `address`."""
        table = f"part{address.replace('.', '_')}"
        rules = (f"table inet {table} {{\n"
                 f"  chain in {{ type filter hook input priority 0; ip saddr {address} drop; }}\n"
                 f"  chain out {{ type filter hook output priority 0; ip daddr {address} drop; }}\n"
                 f"}}\n")
        sh(*self.cmd("nft", "-f", "-"), input=rules)

    def unblock(self, address):
        table = f"part{address.replace('.', '_')}"
        self.sh("nft", "delete", "table", "inet", table)


class Lab:
    """One test network: a LAN (10.X.0.0/16 inside the lab's own
    namespaces) with hosts, and Wi-Fi segments on it."""

    def __init__(self, tag, octet):
        self.prefix = f"{PREFIX}{os.getpid()}-{tag}"
        self.net = f"10.{octet}"
        self.prefix_len = 16
        self.hosts = []
        self.procs = []
        self.namespaces = []
        self.dir = tempfile.mkdtemp(prefix=f"{self.prefix}-")
        self.switch = f"{self.prefix}-sw"
        self.pinned = False
        try:
            self._add_namespace(self.switch)
            self.sw("ip", "link", "add", "lan", "type", "bridge")
            self.sw("ip", "link", "set", "lan", "up")
        except BaseException:
            self.close()
            raise

    def sw(self, *args):
        return sh("ip", "netns", "exec", self.switch, *args)

    def _add_namespace(self, ns):
        sh("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def host(self, name, address, segment="lan"):
        """A host with `address` (a.b within the lab's /16) on the LAN or
        on a Wi-Fi segment."""
        h = Host(self, name, f"{self.net}.{address}")
        self._add_namespace(h.ns)
        port = f"p{len(self.hosts)}"
        sh("ip", "-n", h.ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", self.switch)
        self.sw("ip", "link", "set", port, "master", segment)
        self.sw("ip", "link", "set", port, "up")
        h.sh("ip", "addr", "add", f"{h.address}/{self.prefix_len}", "dev", "eth0")
        h.sh("ip", "link", "set", "eth0", "up")
        self.hosts.append(h)
        return h

    def wifi(self, name, delay_ms, jitter_ms, loss_percent):
        """A segment whose uplink to the LAN delays every frame by
        delay_ms +- jitter_ms in each direction (in order) and loses
        loss_percent of them: a bridge with tap `{name}a` on it, a vde hub
        on that tap, and wirefilter between the hub and tap `{name}b` on
        the LAN."""
        self.sw("ip", "link", "add", name, "type", "bridge")
        self.sw("ip", "link", "set", name, "up")
        sock = os.path.join(self.dir, f"vde-{name}")
        tap_a, tap_b = f"{name}a", f"{name}b"
        # The hub makes tap A; tap B is made here and opened by wirefilter.
        self.popen(["ip", "netns", "exec", self.switch, "vde_switch", "--hub", "--tap", tap_a, "--sock", sock],
                   log=f"vde-{name}")
        wait_for(lambda: f" {tap_a}:" in self.sw("ip", "-o", "link", "show"), f"tap {tap_a}", 30)
        self.sw("ip", "tuntap", "add", tap_b, "mode", "tap")
        self.popen(["ip", "netns", "exec", self.switch, "wirefilter", "-v", f"{sock}:tap://{tap_b}",
                    "-d", f"{delay_ms}+{jitter_ms}", "-l", str(loss_percent)], log=f"wirefilter-{name}")
        for tap, bridge in ((tap_a, name), (tap_b, "lan")):
            self.sw("ip", "link", "set", tap, "master", bridge)
            self.sw("ip", "link", "set", tap, "up")
        return name

    def pin_neighbours(self, *hosts):
        """Static ARP entries between `hosts` (all by default) and every
        other host, both ways: over a lossy segment a lost ARP answer would
        stall a connection for a second or more."""
        self.pinned = True
        macs = {h.name: h.mac() for h in self.hosts}
        tables = {h.name: [] for h in self.hosts}
        for h in hosts or self.hosts:
            for other in self.hosts:
                if other is h:
                    continue
                for addr in other.addresses:
                    tables[h.name].append(f"neigh replace {addr} lladdr {macs[other.name]} dev eth0 nud permanent")
                for addr in h.addresses:
                    tables[other.name].append(f"neigh replace {addr} lladdr {macs[h.name]} dev eth0 nud permanent")
        for h in self.hosts:
            if tables[h.name]:
                sh("ip", "-n", h.ns, "-batch", "-", input="\n".join(tables[h.name]) + "\n")

    def popen(self, args, log=None, env=None, stdin=subprocess.PIPE):
        """A process of the lab, its output in the lab's directory (or
        piped when log is None); ended by close()."""
        out = open(os.path.join(self.dir, f"{log}.log"), "w") if log else subprocess.PIPE
        p = subprocess.Popen(args, stdin=stdin, stdout=out, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True, text=True)
        if log:
            out.close()
        self.procs.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.dir, f"{name}.log")) as f:
            return f.read()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 10
        for p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in reversed(self.namespaces):
            _kill_namespace(ns)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
