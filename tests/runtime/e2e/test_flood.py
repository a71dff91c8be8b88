"""A connection flood against a gateway with few descriptors: every
listener (panel HTTP, controller TCP, the broker's WebSocket relay) waits it
out and serves again, and the gateway still stops cleanly."""
import signal
import socket
import time

import pytest

from e2e import held_port, wait_for


def _served(port, request, answer):
    """Whether one fresh connection gets the expected first line."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            got = b""
            while b"\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got.startswith(answer)
    except OSError:
        return False


def _sanitizer_reports(stderr):
    """Sanitizer reports in `stderr`, leaving out UBSan's vptr misreports of a
    process without descriptors: before it reads an object's type the check
    probes the memory through pipe(2), which fails with EMFILE, and it then
    calls a live object's vptr invalid and its memory unprintable (a plain
    virtual call on a live object under a low `ulimit -n` shows it; with two
    descriptors free it is clean)."""
    reports, lines, i = [], stderr.splitlines(), 0
    while i < len(lines):
        line = lines[i]
        starved = (line.endswith("'") and "runtime error: member" in line
                   and lines[i + 1:i + 3] and lines[i + 1].endswith("note: object has invalid vptr")
                   and lines[i + 2:i + 3] == ["<memory cannot be printed>"])
        if starved:
            i += 3
            continue
        if "runtime error" in line or "Sanitizer" in line:
            reports.append(line)
        i += 1
    return reports


REQUESTS = {
    "http": (b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
    "tcp": (b'{"type":"subscriptions"}\n', b'{"reason":"no-session","type":"error"}\n'),
    "broker": (b"GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               b"Sec-WebSocket-Protocol: mqtt\r\n\r\n", b"HTTP/1.1 101 Switching Protocols\r\n"),
}
RETRY_LINES = {
    "http": "WARN http accept failed; retrying error=Too many open files",
    "tcp": "WARN tcp accept failed; retrying error=Too many open files",
    "broker": "WARN websocket relay accept failed; retrying error=Too many open files",
}


@pytest.mark.parametrize("target", ["http", "tcp", "broker"])
def test_three_hundred_connections_with_128_descriptors(make_gateway, target):
    tcp_port = held_port()
    gw = make_gateway(extra_config={"connectors": [
        {"id": "t1", "type": "tcp", "options": {"host": "127.0.0.1", "port": tcp_port}}]})
    gw.start(nofile=128)
    assert gw.wait_started() is not None, gw.stderr()
    port = {"http": gw.http_port, "tcp": tcp_port, "broker": gw.broker_port}[target]
    request, answer = REQUESTS[target]
    assert _served(port, request, answer)

    flood = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(300)]
    try:
        wait_for(lambda: RETRY_LINES[target] in gw.stdout(), lambda: gw.stdout()[-2000:])
        time.sleep(0.5)  # a few retries go by
        assert gw.proc.poll() is None, gw.stderr()
    finally:
        for s in flood:
            s.close()

    # Served again once the flood's descriptors are released.
    wait_for(lambda: _served(port, request, answer), "served again")
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0, gw.stderr()
    reports = _sanitizer_reports(gw.stderr())
    assert not reports, "\n".join(reports)
