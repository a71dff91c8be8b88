"""The request router's answers, seen through a real sealed session."""

import asyncio
import json
import os

from conftest import FIXTURE

STATUS = {"reason": "All gateways and devices are connected", "status": "green", "type": "brain_status_color_msg"}
SPACE = {"space": {"name": "UI-Panel"}, "type": "space_message"}
NONE = object()


def test_get_and_typed_requests(start_server, open_panel):
    layouts = json.load(open(os.path.join(FIXTURE, "handsets.json")))
    handsets = json.load(open(os.path.join(FIXTURE, "query-handsets.json")))["handsets"]
    h1 = json.loads(json.dumps(layouts["h1"]))
    h1["handset"]["handset_id"] = "h1"
    empty = json.loads(json.dumps(layouts[""]))
    empty["handset"]["handset_id"] = ""

    cases = [
        ({"method": "GET", "path": "/api/v1/space/query-handsets"},
         {"handsets": handsets, "type": "handset_collection_message"}),
        ({"method": "GET", "path": "/api/v1/space/layout/h1"}, h1),
        # A "handset" that is not an object is served unchanged.
        ({"method": "GET", "path": "/api/v1/space/layout/weird"}, layouts["weird"]),
        ({"method": "GET", "path": "/api/v1/space/layout/"}, empty),
        ({"method": "GET", "path": "/api/v1/space/layout/h3/status"}, layouts["h3/status"]),
        ({"method": "GET", "path": "/api/v1/space/layout/nope/status"}, STATUS),
        ({"method": "GET", "path": "/api/v1/space/layout/nope/name"}, SPACE),
        ({"method": "GET", "path": "/api/v1/space/layout/nope"}, NONE),
        ({"method": "GET", "path": "status"}, STATUS),
        ({"method": "GET", "path": "/status"}, STATUS),
        ({"method": "GET", "path": "/a/b/name"}, SPACE),
        ({"method": "GET", "path": "name"}, SPACE),
        ({"method": "GET", "path": "Status"}, NONE),
        ({"method": "GET", "path": "/status/"}, NONE),
        ({"method": "GET", "path": "/xstatus"}, NONE),
        ({"method": "get", "path": "/status"}, NONE),
        ({"method": "GET"}, NONE),
        ({"type": "ping", "method": "GET", "path": "status"}, {"type": "pong"}),
        ({"type": "status"}, STATUS),
        ({"type": "something_else"}, NONE),
        ({"type": "something_else", "method": "GET", "path": "/name"}, SPACE),
        ({"type": 5, "method": "GET", "path": "/name"}, SPACE),
        ({"type": "get_express_mode_flag_msg"}, {"express_mode_enabled": True, "type": "express_mode_flag_msg"}),
        ({"type": "passcode_auth_msg_true"}, NONE),
        ({"method": "POST", "path": "/api/v1/set-handset/", "body": {"handset_id": "h1"}}, NONE),
        ([1, 2, 3], NONE),
        ("not json", NONE),
    ]

    async def main():
        server = start_server(status_ms=600000)
        p = await open_panel(server)
        assert (await p.recv())[0] == "brain_status_color_msg"
        for request, expected in cases:
            await p.send(request if isinstance(request, str) else json.dumps(request))
            # A ping after each request: its pong shows whether an answer came first.
            await p.send({"type": "ping"})
            t, reply = await p.recv()
            if expected is NONE:
                assert reply == {"type": "pong"}, (request, reply)
                continue
            assert reply == expected, request
            assert t == (expected.get("type", "reply") if isinstance(expected, dict) else "reply")
            assert (await p.recv())[1] == {"type": "pong"}

    asyncio.run(main())


def test_brain_answers_follow_the_passcode(start_server, open_panel):
    async def main():
        server = start_server(passcode="4711")
        p = await open_panel(server)
        for token, expected_type in (("4711", "authorized_message"), ("47110", "unauthorized_message"),
                                     (4711, "unauthorized_message"), (None, "unauthorized_message")):
            req = {"type": "passcode_auth_msg"}
            if token is not None:
                req["token"] = token
            t, reply = await p.request(req)
            assert (t, reply["type"]) == (expected_type, expected_type), token
            assert ("token" in reply) == (expected_type == "authorized_message")
        t, reply = await p.request({"type": "get_brain_stat_message"})
        assert reply["type"] == "brain_status_message" and reply["brain_provisioned"] is True

    asyncio.run(main())


def test_layout_is_read_from_disk_for_every_request(start_server, open_panel, tmp_path):
    async def main():
        for name in ("query-handsets.json", "handsets.json"):
            (tmp_path / name).write_text(open(os.path.join(FIXTURE, name)).read())
        server = start_server(assets=str(tmp_path))
        p = await open_panel(server)
        req = {"method": "GET", "path": "/api/v1/space/layout/h2"}
        t, first = await p.request(req)
        (tmp_path / "handsets.json").write_text(json.dumps({"h2": {"handset": {"v": 2}}}))
        t, second = await p.request(req)
        assert second == {"handset": {"handset_id": "h2", "v": 2}}
        # Unreadable layouts: the request falls through to the other tests.
        (tmp_path / "handsets.json").write_text("{broken")
        await p.send(req)
        await p.send({"method": "GET", "path": "/api/v1/space/layout/h2/name"})
        assert (await p.recv_non_status())[1] == SPACE

    asyncio.run(main())
