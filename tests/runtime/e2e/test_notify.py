"""The service manager's notifications, received on a real datagram socket
named by NOTIFY_SOCKET: ready once the listeners accept, watchdog beats at
the pace WATCHDOG_USEC asks, stopping at SIGTERM."""
import os
import signal
import socket
import statistics
import struct
import time

import pytest

from e2e import WAIT, accepts


# Kernel receive times: a beat's time is when it arrived, not when this
# test, perhaps descheduled on a loaded machine, got round to reading it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class NotifySocket:
    """A bound AF_UNIX datagram socket, as a service manager owns one."""

    def __init__(self, address, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(address)
        self.name = name
        self.received = []  # (arrival time in seconds, message)

    def next(self, timeout):
        """The next message, or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16))
        except socket.timeout:
            return None
        arrived = time.time()
        for level, kind, raw in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", raw[:16])
                arrived = sec + nsec / 1e9
        msg = data.decode()
        self.received.append((arrived, msg))
        return msg

    def wait_for(self, wanted, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            msg = self.next(left)
            if msg == wanted:
                return True
        return False

    def close(self):
        self.sock.close()


@pytest.fixture(params=["path", "abstract"])
def notify_socket(request, gateway_dir):
    if request.param == "path":
        path = os.path.join(gateway_dir, "notify.sock")
        ns = NotifySocket(path, path)
    else:
        name = f"pelmora-notify-test-{os.getpid()}-{time.monotonic_ns()}"
        ns = NotifySocket("\0" + name, "@" + name)
    yield ns
    ns.close()


def test_ready_after_listeners_accept_then_stopping_at_sigterm(make_gateway, notify_socket):
    gw = make_gateway().start(env={"NOTIFY_SOCKET": notify_socket.name})
    assert notify_socket.wait_for("READY=1"), gw.stderr()
    # Checked at the moment READY=1 is read: it was sent only after both bound.
    assert accepts(gw.http_port)
    assert accepts(gw.broker_port)
    assert [m for _, m in notify_socket.received] == ["READY=1"]

    gw.proc.send_signal(signal.SIGTERM)
    assert notify_socket.wait_for("STOPPING=1"), gw.stderr()
    assert gw.wait_exit() == 0
    # No watchdog was asked for, so no beat came.
    assert "WATCHDOG=1" not in [m for _, m in notify_socket.received]


def test_watchdog_beats_at_half_the_period_asked(make_gateway, notify_socket):
    period = 1.0
    gw = make_gateway().start(env={"NOTIFY_SOCKET": notify_socket.name, "WATCHDOG_USEC": str(int(period * 1e6))})
    assert notify_socket.wait_for("READY=1"), gw.stderr()
    beats = []
    deadline = time.monotonic() + WAIT
    while len(beats) < 6 and time.monotonic() < deadline:
        msg = notify_socket.next(deadline - time.monotonic())
        if msg == "WATCHDOG=1":
            beats.append(notify_socket.received[-1][0])
    assert len(beats) == 6, notify_socket.received
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    # A timer never fires early; a loaded machine may make one beat late,
    # but the usual gap stays well inside the period the manager enforces.
    assert min(gaps) >= period / 2 * 0.8, gaps
    assert statistics.median(gaps) < period, gaps

    gw.proc.send_signal(signal.SIGTERM)
    assert notify_socket.wait_for("STOPPING=1")
    assert gw.wait_exit() == 0


def test_watchdog_meant_for_another_process_is_not_answered(make_gateway, notify_socket):
    gw = make_gateway().start(env={"NOTIFY_SOCKET": notify_socket.name, "WATCHDOG_USEC": "200000",
                                   "WATCHDOG_PID": "1"})
    assert notify_socket.wait_for("READY=1"), gw.stderr()
    gw.proc.send_signal(signal.SIGTERM)
    assert notify_socket.wait_for("STOPPING=1")
    assert gw.wait_exit() == 0
    assert [m for _, m in notify_socket.received] == ["READY=1", "STOPPING=1"]
