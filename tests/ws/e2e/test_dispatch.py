"""Controller commands on their way to the panels: batching per handset,
and the end of a panel that stops reading."""

import asyncio
import time

import pytest
import websockets


def cmd(view, value, state_key="", handset="h1", page="p1", prop="text"):
    """One feedback command of a delta message, as the engine makes it."""
    return {"handset_id": handset, "new_value": value, "page_id": page, "property_name": prop,
            "state_key": state_key, "view_id": view}


def delta(handset, *cmds):
    return {"deltas": list(cmds), "handset_id": handset, "type": "handset_delta_message"}


def command(ui, *actions):
    """A controller's ui.command: each action is (element name, event, value[, state key])."""
    out = []
    for a in actions:
        item = {"name": a[0], "event": a[1]}
        if len(a) > 2:
            item["value"] = a[2]
        if len(a) > 3:
            item["state_key"] = a[3]
        out.append(item)
    return {"UI": ui, "actions": out}


def text(value, element="Lamp", ui="Lobby", state_key=None):
    return command(ui, (element, "text", value) if state_key is None else (element, "text", value, state_key))


NAV = {"handset_id": "h1", "navigation_action": {"nav_type": "specific_page", "page_id": "p2", "type": "navigation"},
       "type": "handset_navigation_message"}


async def attached(open_panel, server, handset="h1", **kw):
    p = await open_panel(server, **kw)
    await p.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": handset}})
    if handset in ("h1", "h2"):
        await p.recv_non_status()  # the snapshot
    return p


def test_batching_merges_per_handset_and_flushes_before_navigation(start_server, open_panel):
    async def main():
        # A long window, so the commands land in one.
        server = start_server(batch_ms=1000)
        p = await attached(open_panel, server)
        other = await attached(open_panel, server, "h2")
        server.command(
            command("Lobby", ("Lamp", "text", "a"), ("Dimmer", "text", "b")),
            text("x", "Fan", "Hall"),
            command("h1", ("Lamp", "text", "c"), ("Lamp", "text", "d", "k")),
            command("Lobby", ("Second", "navigation")),
        )
        # One command per view, property and state key: the latest value in
        # the first one's place; another state key is another command. The
        # navigation takes the batch out before it.
        assert await p.recv_non_status(3) == ("handset_delta_message",
                                              delta("h1", cmd("t1", "c"), cmd("s1", "b"), cmd("t1", "d", "k")))
        assert await p.recv_non_status() == ("handset_navigation_message", NAV)
        # h2's batch waits for the tick.
        t, msg = await other.recv_non_status(3)
        assert msg == delta("h2", cmd("t9", "x", handset="h2", page="q1"))
        await p.expect_nothing(1.2)

        # A handset nobody names and an element the handset lacks send nothing.
        server.command(text("n", ui="Nowhere"), text("n", element="Nobody"))
        await p.expect_nothing(1.5)

    asyncio.run(main())


@pytest.mark.parametrize("opts", [{"batch": "off"}, {"batch_ms": 0}])
def test_without_batching_every_message_goes_out_at_once(start_server, open_panel, opts):
    async def main():
        server = start_server(**opts)
        p = await attached(open_panel, server)
        server.command(text(1), text(2), command("Lobby", ("Second", "navigation")), text(3, element="Dimmer"))
        for want in (delta("h1", cmd("t1", 1)), delta("h1", cmd("t1", 2)), NAV,
                     delta("h1", cmd("s1", 3))):
            assert await p.recv_non_status() == (want["type"], want)

    asyncio.run(main())


def test_one_millisecond_window_delivers_each_burst(start_server, open_panel):
    async def main():
        server = start_server(batch_ms=1)
        p = await attached(open_panel, server)
        for i in range(5):
            server.command(text(i))
            t, msg = await p.recv_non_status()
            assert msg["deltas"] == [cmd("t1", i)]

    asyncio.run(main())


def test_a_panel_that_stops_reading_is_dropped(start_server, open_panel):
    async def main():
        server = start_server(batch="off", log="info", bypass_delta_filter="on")
        # A tiny receive window so the server's writes stall quickly.
        slow = await attached(open_panel, server, rcvbuf=4096)
        server.command_burst(3000, text("x" * 4000))
        # Whichever comes first ends it: the queue filling up (an eviction) or
        # a write stalled past the send limit; the log says which.
        await server.wait_for(lambda: server.log_lines("ws disconnected"))
        why = (server.log_lines("ws outbound queue full; evicting slow client")
               + server.log_lines("ws send timed out; closing slow client"))
        assert why, server.lines
        with pytest.raises((websockets.ConnectionClosed, asyncio.TimeoutError)):
            while True:
                await slow.ws.recv()
        # The service goes on for the others: a panel of another handset gets
        # its message behind what is left of the burst (which it does not
        # have to read through).
        fresh = await attached(open_panel, server, "h2")
        after = cmd("t9", "after", handset="h2", page="q1")
        server.command(text("after", "Fan", "Hall"))
        t, msg = await fresh.recv_until(lambda t, m: m.get("deltas") == [after])
        assert t == "handset_delta_message"

    asyncio.run(main())


def test_a_write_that_stalls_for_a_second_ends_the_connection(start_server, open_panel):
    async def main():
        server = start_server(batch="off", log="info", bypass_delta_filter="on")
        stalled = await attached(open_panel, server, rcvbuf=4096)
        # Far more bytes than the socket buffers hold, far fewer messages than the queue.
        server.command_burst(300, text("y" * 65536))
        await server.wait_for(lambda: server.log_lines("ws disconnected"))
        assert not server.log_lines("evicting slow client")
        assert server.log_lines("ws send timed out; closing slow client")
        # Not evicted: the controllers hear that a panel of the handset left.
        await server.wait_for(lambda: [d for d in server.ui_events() if d["UI"] == {"Lobby": {"event": "disconnected"}}])

    asyncio.run(main())


def test_a_burst_arrives_in_sequence_with_pongs_between(start_server, open_panel):
    async def main():
        server = start_server(batch="off", bypass_delta_filter="on")
        # A small receive window: the server's batched writes stall part way
        # while the panel's pings are answered.
        p = await attached(open_panel, server, rcvbuf=16384)
        n = 1000  # within the queue's capacity
        server.command_burst(n, text("z" * 1000))
        pongs = []
        got = 0
        while got < n:
            if got % 50 == 0:
                pongs.append(await p.ws.ping())
            t, msg = await p.recv()  # open() checks the next sequence number
            if t == "handset_delta_message":
                assert msg["deltas"] == [cmd("t1", "z" * 1000)]
                got += 1
        await asyncio.wait_for(asyncio.gather(*pongs), 5)
        assert not server.log_lines("evicting slow client")

    asyncio.run(main())


def test_a_stalled_batch_ends_the_connection_after_the_send_limit(start_server, open_panel):
    async def main():
        server = start_server(batch="off", log="info", bypass_delta_filter="on")
        stalled = await attached(open_panel, server, rcvbuf=4096)
        t0 = time.monotonic()
        server.command_burst(200, text("w" * 65536))
        await server.wait_for(lambda: server.log_lines("ws disconnected"))
        elapsed = time.monotonic() - t0
        # The limit is one second from the start of the write that stalled,
        # so never sooner; how much later depends on how fast a loaded
        # machine seals and writes until the stall, and the log says which
        # rule ended it.
        assert elapsed >= 0.9, elapsed
        assert server.log_lines("ws send timed out; closing slow client")
        assert not server.log_lines("evicting slow client")

    asyncio.run(main())


def test_every_configured_path_and_only_those(start_server, open_panel):
    async def main():
        server = start_server(paths="/a,/b/c")
        for path in ("/a", "/b/c"):
            p = await open_panel(server, path=path)
            assert (await p.request({"type": "ping"}))[0] == "pong"
        with pytest.raises(Exception):
            await open_panel(server, path="/ui-panel", handshake=False)

    asyncio.run(main())


def test_every_way_a_panel_leaves_is_told_once(start_server, open_panel):
    async def main():
        server = start_server(batch="off", log="info", bypass_delta_filter="on")
        gone = {"Client": "127.0.0.1", "UI": {"Lobby": {"event": "disconnected"}}}

        async def told(n):
            await server.wait_for(lambda: len([d for d in server.ui_events() if d == gone]) >= n)

        # A close.
        p = await attached(open_panel, server)
        await p.close()
        await told(1)
        # An abort: the connection is reset under the session.
        p = await attached(open_panel, server)
        p.ws.transport.abort()
        await told(2)
        # A write stalled past the send limit.
        p = await attached(open_panel, server, rcvbuf=4096)
        server.command_burst(300, text("y" * 65536))
        await told(3)
        assert server.log_lines("ws send timed out; closing slow client")
        # An eviction: more messages than the outbox holds, queued at once.
        p = await attached(open_panel, server)
        server.command_burst(1100, text("z"))
        await told(4)
        assert len(server.log_lines("ws outbound queue full; evicting slow client")) == 1
        # Each once, and nothing else.
        await asyncio.sleep(0.5)
        assert [d for d in server.ui_events()] == [gone] * 4

    asyncio.run(main())
