"""Panels attached to handsets: snapshots, gestures fanned out to the other
panels, and the ui.event documents the controllers get."""

import asyncio

import pytest


def cmd(view, value, page="p1", handset="h1"):
    return {"handset_id": handset, "new_value": value, "page_id": page, "property_name": "uiState",
            "state_key": "", "view_id": view}


def by_view(deltas):
    return sorted(deltas, key=lambda c: c["view_id"])


async def attach(p, handset):
    await p.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": handset}})


async def gesture(p, **body):
    await p.send({"method": "POST", "path": "/api/v1/event", "body": body})


def docs_for(server, name):
    return [d for d in server.ui_events() if name in d["UI"]]


def test_attach_gesture_and_snapshot(start_server, open_panel):
    async def main():
        server = start_server()
        a = await open_panel(server)
        b = await open_panel(server)
        await attach(a, "h1")
        t, snap = await a.recv_non_status()
        # Toggles and interlock members start with their declared state; no page yet.
        assert t == "handset_delta_message" and snap["handset_id"] == "h1"
        assert by_view(snap["deltas"]) == [cmd("b1", "default"), cmd("b2", "default"), cmd("t1", "default")]
        await attach(b, "h1")
        await b.recv_non_status()

        # A tap on the toggle reaches the other panel only.
        await gesture(a, handset_id="h1", view_id="t1", gesture="tap")
        t, msg = await b.recv_non_status()
        assert (t, msg) == ("handset_delta_message",
                            {"deltas": [cmd("t1", "pressed")], "handset_id": "h1", "type": "handset_delta_message"})
        await a.expect_nothing(0.3)
        docs = await server.wait_for(lambda: len(docs_for(server, "Lobby")) >= 2 and docs_for(server, "Lobby"))
        assert docs == [
            {"Client": "127.0.0.1", "UI": {"Lobby": {"event": "tap", "object": "Lamp"}}},
            {"Client": "127.0.0.1", "UI": {"Lobby": {"event": "value_changed", "object": "Lamp", "value": "pressed"}}},
        ]

        # A page link by name: navigation to the other panel, then a newcomer
        # gets the page first and the stored values after it.
        await gesture(a, handset_name="Lobby", view_id="a1", gesture="tap", values=[None])
        t, nav = await b.recv_non_status()
        assert nav == {"handset_id": "h1", "type": "handset_navigation_message",
                       "navigation_action": {"nav_type": "specific_page", "page_id": "p2", "type": "navigation"}}
        c = await open_panel(server)
        await attach(c, "h1")
        assert (await c.recv_non_status())[1] == nav
        t, delta = await c.recv_non_status()
        assert by_view(delta["deltas"]) == [cmd("b1", "default"), cmd("b2", "default"), cmd("t1", "pressed")]
        doc = (await server.wait_for(lambda: [d for d in docs_for(server, "Lobby") if d["UI"]["Lobby"]["object"] == "GoSecond"]))[0]
        assert doc["UI"]["Lobby"] == {"event": "tap", "object": "GoSecond", "value": None}

        # A gesture on a handset the sender is not attached to still fans out there.
        d = await open_panel(server)
        await attach(d, "h2")
        await d.recv_non_status()
        await gesture(a, handset_id="h2", view_id="t9", gesture="slide_begin")
        t, msg = await d.recv_non_status()
        assert msg["deltas"] == [cmd("t9", "pressed", page="q1", handset="h2")]
        # Not a tap: no second document.
        await asyncio.sleep(0.3)
        hall = docs_for(server, "Hall")
        assert hall == [{"Client": "127.0.0.1", "UI": {"Hall": {"event": "slide_begin", "object": "Fan"}}}]

    asyncio.run(main())


@pytest.mark.parametrize("body, expected", [
    # No body at all: nothing.
    (None, None),
    ({"view_id": "xhiddenx", "handset_id": "h1", "gesture": "tap"}, None),
    ("null", {"unknown": {"event": "", "object": ""}}),
    ({"handset_name": "Nobody", "view_id": "v", "view_name": "Knob", "gesture": "press", "values": []},
     {"Nobody": {"event": "press", "object": "Knob"}}),
    ({"handset_id": "zz", "view_id": "v", "values": [{"k": [1]}, 2]},
     {"unknown": {"event": "", "object": "", "value": {"k": [1]}}}),
    ({"handset_id": "h1", "view_id": "not-there", "view_name": "Label", "gesture": "tap"},
     {"Lobby": {"event": "tap", "object": "Label"}}),
])
def test_gesture_documents(start_server, open_panel, body, expected):
    async def main():
        server = start_server()
        a = await open_panel(server)
        b = await open_panel(server)
        await attach(b, "h1")
        await b.recv_non_status()
        req = {"method": "POST", "path": "/api/v1/event"}
        if body == "null":
            req["body"] = None
        elif body is not None:
            req["body"] = body
        await a.send(req)
        # A marker gesture shows where the documents of the request end.
        await gesture(a, handset_name="Marker", view_id="m")
        docs = await server.wait_for(lambda: docs_for(server, "Marker") and server.ui_events())
        assert docs[:-1] == ([] if expected is None else [{"Client": "127.0.0.1", "UI": expected}])
        await b.expect_nothing(0.2)

    asyncio.run(main())


def test_disconnect_documents(start_server, open_panel):
    async def main():
        server = start_server(log="info")
        attached = await open_panel(server)
        unknown = await open_panel(server)
        never = await open_panel(server)
        await attach(attached, "h2")
        await attach(unknown, "not-in-project")
        await attached.recv_non_status()
        await asyncio.sleep(0.1)
        for p in (never, unknown, attached):
            await p.close()
        # The documents reach the log after the line.
        await server.wait_for(lambda: len(server.log_lines("ws disconnected")) >= 3 and server.ui_events())
        assert server.ui_events() == [{"Client": "127.0.0.1", "UI": {"Hall": {"event": "disconnected"}}}]

    asyncio.run(main())


def test_client_text_of_an_ipv4_peer_on_a_dual_stack_listener(start_server, open_panel):
    async def main():
        server = start_server(host="::")
        p = await open_panel(server)  # connects to 127.0.0.1
        await gesture(p, handset_name="Lobby", view_id="zz", gesture="tap")
        doc = (await server.wait_for(lambda: docs_for(server, "Lobby")))[0]
        assert doc["Client"] == "::ffff:127.0.0.1"

    asyncio.run(main())
