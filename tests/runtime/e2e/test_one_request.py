"""One request never ends the gateway: a chunked request whose trailer field
is too long for a header field, on the HTTP port and on the embedded
broker's WebSocket port, ends that connection only."""
import signal
import socket

import pytest

from test_gateway import mqtt_connect


def request_with_trailer(port, value_size):
    """The first bytes of the answer to a chunked POST whose trailer field
    holds `value_size` bytes; b"" when the connection ends without one."""
    request = (b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
               b"t" * value_size + b"\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(request)
            return s.recv(99)
        except OSError:
            return b""


def health_on(conn):
    conn.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    return conn.recv(200)


@pytest.mark.parametrize("size, answer", [
    (65533, b"HTTP/1.1 405 Method Not Allowed\r\n"),
    (65534, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (1 << 20, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
])
def test_oversized_trailer_field_ends_only_its_connection(make_gateway, size, answer):
    gw = make_gateway().start()
    assert gw.wait_started() is not None, gw.stderr()
    with socket.create_connection(("127.0.0.1", gw.http_port), timeout=5) as kept:
        assert health_on(kept).startswith(b"HTTP/1.1 200 OK\r\n")
        assert request_with_trailer(gw.http_port, size).startswith(answer)
        # The broker's port reads only the head of an upgrade: no answer.
        assert request_with_trailer(gw.broker_port, size) == b""
        assert health_on(kept).startswith(b"HTTP/1.1 200 OK\r\n")
    client, rc = mqtt_connect(gw.broker_port, "manager", gw.password)
    client.loop_stop()
    assert rc == 0
    assert gw.proc.poll() is None, gw.stderr()
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.wait_exit() == 0
    assert "terminate called" not in gw.stderr()
