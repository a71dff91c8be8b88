"""The secure session and the connection loop as a panel sees them."""

import asyncio
import json
import time

import pytest
import websockets

from cryptography.exceptions import InvalidSignature
from panel_client import Panel, b64, compact


def test_handshake_is_signed_by_the_device_key_and_status_follows(start_server, open_panel, device):
    async def main():
        server = start_server(status_ms=10000)
        p = await open_panel(server, handshake=False)
        # The first heartbeat is due at once; nothing else comes before the hello.
        await server.wait_for(lambda: p.pings)
        await p.expect_nothing(0.3)
        sh = await p.handshake()
        identity = json.load(open(device["identity"]))
        assert sh["identity"] == identity
        assert p.transcript.endswith(b"gw-test-1") and len(p.transcript) == 103 + len("gw-test-1")
        # The first status tick was held back until now.
        t, msg = await p.recv()
        assert t == "brain_status_color_msg"
        assert msg == {"reason": "All gateways and devices are connected", "status": "green",
                       "type": "brain_status_color_msg"}
        assert p.rx_seq == 1

        # The same hello checked against another device key fails.
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        other = await Panel.connect(server.url(), Ed25519PrivateKey.generate().public_key())
        with pytest.raises(InvalidSignature):
            await other.handshake()

    asyncio.run(main())


def test_identifier_absent_gives_short_transcript(start_server, open_panel, tmp_path):
    async def main():
        ident = tmp_path / "identity.json"
        ident.write_text("[1, 2]")  # valid JSON, not an object
        server = start_server(identity=str(ident))
        p = await open_panel(server)
        assert p.server_hello["identity"] == [1, 2]
        assert len(p.transcript) == 103
        t, reply = await p.request({"type": "ping"})
        assert reply == {"type": "pong"}

    asyncio.run(main())


def test_texts_before_a_valid_hello_are_dropped(start_server, open_panel):
    async def main():
        server = start_server(log="warn,pelmora_server::ws::transport=debug")
        p = await open_panel(server, handshake=False)
        await p.send_raw(json.dumps({"type": "ping"}))
        bad = p.client_hello()
        bad_short = dict(bad, c_pub=b64(b"\x01" * 31))
        bad_padding = dict(bad, nonceC=b64(b"\x02" * 16).rstrip("="))
        for hello in (bad_short, bad_padding, "[" * 100000 + "]" * 100000):
            await p.send_raw(hello if isinstance(hello, str) else json.dumps(hello))
        await p.expect_nothing(0.3)
        await server.wait_for(lambda: len(server.log_lines("WS-SEC drop plaintext before handshake")) >= 4)
        # A hello with extra keys still opens the session.
        await p.handshake(dict(p.client_hello(), v=7))
        t, reply = await p.request({"type": "ping"})
        assert (t, reply) == ("pong", {"type": "pong"})

    asyncio.run(main())


def test_sealed_sequence_numbers(start_server, open_panel):
    async def main():
        server = start_server()
        p = await open_panel(server)
        ping = json.dumps({"type": "ping"})
        # Seq 2 first is dropped; 1 is still expected.
        await p.send_raw(p.seal(ping, seq=2))
        await p.expect_nothing(0.3)
        env = p.seal(ping, seq=1)
        await p.send_raw(env)
        assert (await p.recv_non_status())[0] == "pong"
        # A replay is dropped.
        await p.send_raw(env)
        await p.expect_nothing(0.3)
        # Additional data disagreeing with the envelope: dropped, 2 still expected.
        await p.send_raw(p.seal(ping, seq=2, aad_seq=3))
        await p.expect_nothing(0.3)
        # A plain text after the handshake is dropped, so is a second hello.
        await p.send_raw(ping)
        await p.send_raw(json.dumps(p.client_hello()))
        await p.expect_nothing(0.3)
        # Invalid UTF-8 inside an envelope uses up its number.
        await p.send_raw(p.seal(b"\xff\xfe", seq=2))
        await p.send_raw(p.seal(ping, seq=3, t="anything"))
        assert (await p.recv_non_status())[0] == "pong"
        # Deep nesting inside an envelope is just no request.
        await p.send_raw(p.seal("[" * 100000 + "]" * 100000, seq=4))
        p.tx_seq = 4
        assert (await p.request({"type": "ping"}))[0] == "pong"

    asyncio.run(main())


def test_replies_are_sealed_under_their_type_or_reply(start_server, open_panel):
    async def main():
        server = start_server(status_ms=600000)
        p = await open_panel(server)
        assert (await p.recv())[0] == "brain_status_color_msg"  # the first tick
        t, layout = await p.request({"method": "GET", "path": "/api/v1/space/layout/h2"})
        assert t == "reply" and "handset" in layout
        await p.send({"method": "GET", "path": "/status"})
        t, reply = await p.recv()
        assert t == "brain_status_color_msg" and reply["status"] == "green"
        # A binary frame changes nothing.
        await p.ws.send(b"\x00\x01")
        assert (await p.request({"type": "ping"}))[0] == "pong"

    asyncio.run(main())


def test_oversized_message_closes_the_connection(start_server, open_panel):
    async def main():
        server = start_server()
        p = await open_panel(server)
        with pytest.raises(websockets.ConnectionClosed) as info:
            await p.send_raw("x" * ((1 << 20) + 1))
            while True:
                await p.ws.recv()
        assert info.value.rcvd is None or info.value.rcvd.code == 1009
        # The server is still there.
        q = await open_panel(server)
        assert (await q.request({"type": "ping"}))[0] == "pong"

    asyncio.run(main())


def test_heartbeat_floor_and_status_catch_up(start_server, open_panel):
    async def main():
        server = start_server(heartbeat_ms=0, status_ms=2000)
        opened = time.monotonic()
        p = await open_panel(server, handshake=False)
        await asyncio.sleep(5.5)
        await server.wait_for(lambda: len(p.pings) >= 3)
        # With a period never below one second, a ping at once and one per
        # second after it is the most that can have come, however late the
        # client read them.
        assert len(p.pings) <= int(time.monotonic() - opened) + 1, p.pings
        await p.handshake()
        shaken = time.monotonic()
        # Status ticks of 0, 2 and 4 s were held back and come at once.
        got = []
        for _ in range(3):
            t, _ = await p.recv()
            got.append(t)
        assert got == ["brain_status_color_msg"] * 3
        # The next one keeps the schedule that began at the connection start
        # (due at 6 s, about half a second after the handshake), not one that
        # would begin at the handshake (two seconds after it).
        t, _ = await p.recv()
        assert t == "brain_status_color_msg"
        assert time.monotonic() - shaken < 1.8

    asyncio.run(main())
