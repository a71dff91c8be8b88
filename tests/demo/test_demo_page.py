"""The demo page in headless Chromium against the real gateway: the session
verifies against the pinned key, a tap reaches a second panel, a controller
line reaches the page, and a page pinned to another key refuses the gateway
without sending anything sealed."""
import asyncio
import base64
import json
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from panel_client import Panel, load_device_public_key

HANDSET = "hs-living-room"


async def eventually(pred, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.05)


def page_value(browser, script):
    return browser.execute_script("return " + script)


def element(view_id):
    return f"document.querySelector('[data-id=\"{view_id}\"]')"


def sent_frames(browser):
    return [json.loads(f) for f in page_value(browser, "window.sentFrames")]


def test_page_taps_reach_a_panel_and_a_controller_reaches_the_page(gateway, browser):
    async def main():
        panel = await Panel.connect(gateway.ws_url, load_device_public_key(gateway.path("keys", "device.key")))
        await panel.handshake()
        await panel.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": HANDSET}})
        _, snapshot = await panel.recv_non_status()
        assert {"view_id": "btn-light", "new_value": "default"}.items() <= \
            next(c for c in snapshot["deltas"] if c["view_id"] == "btn-light").items()

        browser.get(gateway.url)
        await eventually(lambda: page_value(browser, "document.getElementById('status').dataset.state") == "verified"
                         and page_value(browser, element("btn-light")))
        identity = json.load(open(gateway.path("keys", "identity.json")))
        assert identity["device_id"] in page_value(browser, "document.getElementById('gateway').textContent")

        # A tap on the page reaches the other panel of the handset...
        page_value(browser, element("btn-light") + ".click()")
        t, msg = await panel.recv_non_status()
        assert (t, msg) == ("handset_delta_message", {
            "deltas": [{"handset_id": HANDSET, "new_value": "pressed", "page_id": "page-home",
                        "property_name": "uiState", "state_key": "", "view_id": "btn-light"}],
            "handset_id": HANDSET, "type": "handset_delta_message"})
        # ...and the page shows it too, read back from the gateway.
        await eventually(lambda: page_value(browser, element("btn-light") + ".className") == "ui-pressed")

        # A controller line reaches the page; get_states shows what the tap left.
        reader, writer = await asyncio.open_connection("127.0.0.1", gateway.tcp_port)
        writer.write(b'{"UI":"Living room","actions":[{"name":"Status","event":"text","value":"Hello from a controller"},'
                     b'{"name":"Help","event":"overlay","frame":"Popup frame"}]}\n')
        await eventually(lambda: page_value(browser, element("txt-status") + ".textContent") == "Hello from a controller")
        await eventually(lambda: page_value(browser, element("frm-popup") + ".dataset.shown") == "true"
                         and "Tap a scene" in page_value(browser, element("frm-popup") + ".textContent"))
        writer.write(b'{"type":"get_states","handsets":["Living room"]}\n')
        states = json.loads(await asyncio.wait_for(reader.readline(), 5))["Living room"]
        assert states["uiState"]["btn-light"] == "pressed"
        assert states["text"]["txt-status"] == "Hello from a controller"
        writer.close()
        await panel.close()

        # After the hello, every frame went out sealed, and the page counted them.
        sent = sent_frames(browser)
        assert sent[0]["type"] == "client_hello"
        assert sent[1:] and all(sorted(f) == ["aad", "ct", "iv", "seq", "v"] for f in sent[1:])
        assert [f["seq"] for f in sent[1:]] == list(range(1, len(sent)))
        assert page_value(browser, "document.getElementById('sealed-out').textContent") == str(len(sent) - 1)

    asyncio.run(main())


def test_page_pinned_to_another_key_refuses_and_sends_nothing_sealed(gateway, browser):
    settings_path = gateway.path("www", "settings.json")
    original = open(settings_path).read()
    other = Ed25519PrivateKey.generate().public_key().public_bytes(serialization.Encoding.Raw,
                                                                   serialization.PublicFormat.Raw)
    with open(settings_path, "w") as f:
        json.dump(dict(json.loads(original), devicePublicKey=base64.b64encode(other).decode()), f)
    try:
        browser.get(gateway.url)

        async def main():
            await eventually(lambda: page_value(browser, "document.getElementById('status').dataset.state") == "refused")
            refusal = page_value(browser, "document.getElementById('refusal')")
            assert refusal.is_displayed()
            assert "does not verify against the pinned device key" in refusal.text
            await asyncio.sleep(0.5)
            assert [f["type"] for f in sent_frames(browser)] == ["client_hello"]
            assert page_value(browser, "document.getElementById('sealed-out').textContent") == "0"
            assert page_value(browser, "document.getElementById('handsets').children.length") == 0

        asyncio.run(main())
    finally:
        with open(settings_path, "w") as f:
            f.write(original)
