"""The demo page in headless Chromium against `make demo`'s set-up: it
verifies the session against the pinned key, draws the handset at its
declared places, on a desktop window and on a phone held upright, passes
taps to a second panel, follows navigation, popups and a changed address,
takes controller lines, and comes back by itself after a restart through
the admin, refusing a gateway whose new hello is not signed by the pinned
key."""
import asyncio
import base64
import io
import json
import os
import re
import shutil

from PIL import Image, ImageChops
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import ROOT
from e2e import WAIT, until, wait_for
from panel_client import Panel, load_device_public_key

HANDSET = "hs-living-room"
MAGENTA, GREEN = (255, 0, 255), (0, 255, 0)
# A phone held upright, as Chromium's device emulation has one.
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}


def js(browser, script):
    return browser.execute_script("return " + script)


def element(view_id):
    return f"document.querySelector('[data-id=\"{view_id}\"]')"


def state(browser):
    return js(browser, "document.getElementById('status').dataset.state")


def sent_frames(browser):
    return [json.loads(f) for f in js(browser, "window.sentFrames")]


def since_last_hello(frames):
    last = max(i for i, f in enumerate(frames) if f.get("type") == "client_hello")
    return frames[last + 1:]


def layout():
    with open(os.path.join(ROOT, "demo", "project", "handsets.json")) as f:
        return json.load(f)[HANDSET]["handset"]


def find(elements, view_id, origin=(0, 0)):
    """The element and its place on the screen, frames' overlay pages included."""
    overlays = {o["id"]: o for o in layout()["overlayPages"]}
    for el in elements:
        at = (origin[0] + el.get("x", 0), origin[1] + el.get("y", 0))
        if el["id"] == view_id:
            return el, at
        inner = list(el.get("elements", []))
        if el["type"] == "frame" and el.get("props", {}).get("overlay_page_id") in overlays:
            inner += overlays[el["props"]["overlay_page_id"]]["elements"]
        got = find(inner, view_id, at if el["type"] != "page" else origin)
        if got:
            return got
    return None


def bbox_of(png, rgb):
    img = Image.open(io.BytesIO(png)).convert("RGB")
    diff = ImageChops.difference(img, Image.new("RGB", img.size, rgb)).convert("L")
    return diff.point(lambda v: 255 if v == 0 else 0).getbbox()


def keep_shot(png, name):
    """PELMORA_DEMO_SHOTS=DIR keeps the screenshots for a person to look at."""
    where = os.environ.get("PELMORA_DEMO_SHOTS")
    if where:
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, name), "wb") as f:
            f.write(png)


async def controller(demo, *lines):
    reader, writer = await asyncio.open_connection("127.0.0.1", demo.tcp_port)
    for line in lines:
        writer.write(json.dumps(line).encode() + b"\n")
    await writer.drain()
    return reader, writer


async def attached_panel(demo):
    panel = await Panel.connect(demo.ws_url, load_device_public_key(demo.path("keys", "device.key")))
    await panel.handshake()
    await panel.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": HANDSET}})
    await panel.recv_non_status(WAIT)
    return panel


def open_page(browser, demo):
    browser.get(demo.url)
    wait_for(lambda: state(browser) == "verified" and js(browser, element("btn-light")), what="page verified")


def test_every_element_lies_on_its_screen():
    with open(os.path.join(ROOT, "demo", "project", "handsets.json")) as f:
        handsets = json.load(f)

    def inside(elements, width, height, where):
        for el in elements:
            box = [el.get(k) for k in ("x", "y", "width", "height")]
            assert all(isinstance(v, int) for v in box), (where, el["id"])
            x, y, w, h = box
            assert 0 <= x and 0 <= y and w > 0 and h > 0 and x + w <= width and y + h <= height, (where, el["id"])

    for hid, entry in handsets.items():
        hs = entry["handset"]
        for page in hs["elements"]:
            inside(page["elements"], hs["width"], hs["height"], (hid, page["id"]))
        for overlay in hs.get("overlayPages", []):
            inside(overlay["elements"], overlay["width"], overlay["height"], (hid, overlay["id"]))


def test_page_taps_reach_a_panel_and_a_controller_reaches_the_page(demo, browser):
    async def main():
        panel = await attached_panel(demo)
        open_page(browser, demo)
        identity = json.load(open(demo.path("keys", "identity.json")))
        assert identity["device_id"] in js(browser, "document.getElementById('gateway').textContent")

        # A tap on the page reaches the other panel of the handset...
        js(browser, element("btn-light") + ".click()")
        t, msg = await panel.recv_non_status(WAIT)
        assert (t, msg) == ("handset_delta_message", {
            "deltas": [{"handset_id": HANDSET, "new_value": "pressed", "page_id": "page-home",
                        "property_name": "uiState", "state_key": "", "view_id": "btn-light"}],
            "handset_id": HANDSET, "type": "handset_delta_message"})
        # ...and the page shows it too, read back from the gateway.
        await until(lambda: js(browser, element("btn-light") + ".dataset.uiState") == "pressed")

        # A controller line reaches the page; get_states shows what the tap left.
        reader, writer = await controller(demo, {"UI": "Living room", "actions": [
            {"name": "Status", "event": "text", "value": "<b>Hello</b> from a controller"},
            {"name": "Temperature", "event": "value", "value": 23},
            {"name": "Help", "event": "overlay", "frame": "Popup frame"}]})
        await until(lambda: js(browser, element("txt-status") + ".textContent") == "<b>Hello</b> from a controller")
        # Text from the gateway stays text.
        assert js(browser, element("txt-status") + ".children.length") == 0
        await until(lambda: js(browser, element("frm-popup") + ".dataset.shown") == "true"
                    and "Tap a scene" in js(browser, element("frm-popup") + ".textContent"))
        assert js(browser, element("gau-temperature") + ".textContent").endswith("23")
        writer.write(b'{"type":"get_states","handsets":["Living room"]}\n')
        states = json.loads(await asyncio.wait_for(reader.readline(), WAIT))["Living room"]
        assert states["uiState"]["btn-light"] == "pressed"
        assert states["text"]["txt-status"] == "<b>Hello</b> from a controller"
        writer.close()
        await panel.close()

        # After the hello, every frame went out sealed, and the page counted them.
        sent = sent_frames(browser)
        assert sent[0]["type"] == "client_hello"
        assert sent[1:] and all(sorted(f) == ["aad", "ct", "iv", "seq", "v"] for f in sent[1:])
        assert [f["seq"] for f in sent[1:]] == list(range(1, len(sent)))
        assert js(browser, "document.getElementById('sealed-out').textContent") == str(len(sent) - 1)

    asyncio.run(main())


def test_page_from_a_lan_name_works_without_a_secure_context(demo, browser):
    """As a tablet meets it: plain HTTP by the device's name, where the
    browser offers no WebCrypto; the session verifies all the same."""
    async def main():
        reader, writer = await controller(demo, {"type": "hello"}, {"type": "subscribe", "handsets": ["Living room"]})
        for _ in range(2):
            await asyncio.wait_for(reader.readline(), WAIT)
        browser.get(demo.lan_url)
        wait_for(lambda: state(browser) == "verified" and js(browser, element("btn-light")), what="page verified")
        assert js(browser, "window.isSecureContext") is False
        assert js(browser, "typeof crypto.subtle") == "undefined"
        identity = json.load(open(demo.path("keys", "identity.json")))
        assert identity["device_id"] in js(browser, "document.getElementById('gateway').textContent")

        # A controller's change reaches the page...
        writer.write(json.dumps({"UI": "Living room", "actions": [
            {"name": "Status", "event": "text", "value": "Hello over the LAN"}]}).encode() + b"\n")
        await until(lambda: js(browser, element("txt-status") + ".textContent") == "Hello over the LAN")
        # ...and the page's tap reaches the controller.
        js(browser, element("btn-light") + ".click()")
        heard = json.loads(await asyncio.wait_for(reader.readline(), WAIT))
        assert heard["UI"] == {"Living room": {"event": "tap", "object": "Ceiling light"}}
        writer.close()
        # Everything after the hello went out sealed.
        sent = sent_frames(browser)
        assert sent[0]["type"] == "client_hello"
        assert sent[1:] and all(sorted(f) == ["aad", "ct", "iv", "seq", "v"] for f in sent[1:])

    asyncio.run(main())


def test_navigation_and_popups_as_a_panel_shows_them(demo, browser):
    async def main():
        reader, writer = await controller(demo, {"type": "reset_states", "handsets": ["Living room"]})
        assert json.loads(await asyncio.wait_for(reader.readline(), WAIT)) == {"type": "states_reset"}
        writer.close()
        panel = await attached_panel(demo)
        open_page(browser, demo)
        assert js(browser, element("frm-popup") + ".dataset.shown") == "false"
        # The embedded frame shows its overlay page in place.
        assert js(browser, element("frm-climate") + ".dataset.overlay") == "ovl-climate"
        assert js(browser, element("frm-climate") + ".contains(" + element("gau-temperature") + ")")

        # A popup opens over a backdrop; tapping the backdrop closes it, here and on the other panel.
        js(browser, element("adv-settings") + ".click()")
        await until(lambda: js(browser, element("frm-popup") + ".dataset.overlay") == "ovl-settings")
        assert js(browser, "document.querySelector('.backdrop[data-for=\"frm-popup\"]') !== null")
        assert js(browser, element("txt-settings-title") + ".textContent") == "Settings"
        js(browser, "document.querySelector('.backdrop').click()")
        await until(lambda: js(browser, element("frm-popup") + ".dataset.shown") == "false")
        assert js(browser, "document.querySelector('.backdrop')") is None
        _, hidden = await panel.recv_until(
            lambda t, m: any(c["property_name"] == "hidden" for c in m.get("deltas", [])), WAIT)
        assert [(c["view_id"], c["new_value"]) for c in hidden["deltas"]] == [("frm-popup", True)]

        # The Help popup has a Close of its own; its tap is a gesture the gateway passes on.
        js(browser, element("adv-help") + ".click()")
        await until(lambda: js(browser, element("frm-popup") + ".dataset.overlay") == "ovl-help")
        browser.find_element("css selector", '[data-id="adv-close-help"]').click()
        await until(lambda: js(browser, element("frm-popup") + ".dataset.shown") == "false")
        _, hidden = await panel.recv_until(
            lambda t, m: any(c["property_name"] == "hidden" for c in m.get("deltas", [])), WAIT)
        assert [(c["view_id"], c["new_value"]) for c in hidden["deltas"]] == [("frm-popup", True)]

        # A page link shows the other page, and the other panel is told.
        screen_page = "document.getElementById('screen').dataset.page"
        js(browser, element("adv-media") + ".click()")
        await until(lambda: js(browser, screen_page) == "page-media")
        _, nav = await panel.recv_until(lambda t, m: t == "handset_navigation_message", WAIT)
        assert nav["navigation_action"]["page_id"] == "page-media"
        assert not js(browser, element("btn-light"))
        js(browser, element("adv-home") + ".click()")
        await until(lambda: js(browser, screen_page) == "page-home")
        await panel.close()

    asyncio.run(main())


def shot_and_check(demo, browser, name):
    """Screenshot; the coloured elements stand where the layout and the scale
    put them, and the logo has a pixel of its own for every screen pixel."""
    hs = layout()
    screen = js(browser, "document.getElementById('screen').getBoundingClientRect().toJSON()")
    stage = js(browser, "[document.getElementById('stage').clientWidth, document.getElementById('stage').clientHeight]")
    scale = screen["width"] / hs["width"]
    # Scaled to the window: as large as the stage allows, aspect kept.
    assert abs(scale - min(stage[0] / hs["width"], stage[1] / hs["height"])) < 1e-3
    assert abs(screen["height"] - hs["height"] * scale) < 0.5
    dpr = js(browser, "window.devicePixelRatio")
    logo = js(browser, "[document.querySelector('[data-id=\"img-logo\"] img').naturalWidth, "
                       "document.querySelector('[data-id=\"img-logo\"]').getBoundingClientRect().width]")
    assert logo[0] >= logo[1] * dpr, f"the logo's {logo[0]} px are stretched over {logo[1] * dpr:.0f}"
    png = browser.get_screenshot_as_png()
    keep_shot(png, name)
    for view_id, rgb in [("btn-light", MAGENTA), ("gau-temperature", GREEN)]:
        el, (x, y) = find(hs["elements"], view_id)
        expected = (screen["left"] + x * scale, screen["top"] + y * scale,
                    screen["left"] + (x + el["width"]) * scale, screen["top"] + (y + el["height"]) * scale)
        got = bbox_of(png, rgb)
        assert got, f"{view_id} not drawn in {rgb}"
        assert all(abs(g - e * dpr) <= 2 * dpr for g, e in zip(got, expected)), (view_id, got, expected, dpr)


def paint(demo):
    return controller(demo, {"UI": "Living room", "actions": [
        {"name": "Ceiling light", "event": "backgroundColor", "value": "#ff00ff"},
        {"name": "Temperature", "event": "backgroundColor", "value": "#00ff00"}]})


def test_page_comes_back_after_a_restart_through_the_admin(demo, browser):
    async def main():
        open_page(browser, demo)
        _, writer = await paint(demo)
        await until(lambda: js(browser, element("btn-light") + ".style.backgroundColor") == "rgb(255, 0, 255)")
        writer.close()
        js(browser, element("btn-scene-evening") + ".click()")
        await until(lambda: js(browser, element("btn-scene-evening") + ".dataset.uiState") == "selected")
        shot_and_check(demo, browser, "before-restart.png")
        sealed_before = len(since_last_hello(sent_frames(browser)))

        starts = len(demo.gateway_starts())
        token = demo.login()
        status, body, _ = demo.admin("POST", "/api/admin/restart", token=token)
        assert (status, json.loads(body)) == (200, {"message": "services restart completed"})
        demo.wait_gateway_started(starts)
        await until(lambda: len([f for f in sent_frames(browser) if f.get("type") == "client_hello"]) == 2,
                    "a second hello")
        await until(lambda: state(browser) == "verified" and js(browser, element("btn-light")), "verified again")
        # The fresh snapshot: the restarted gateway forgot the scene and the colours.
        await until(lambda: js(browser, element("btn-scene-evening") + ".dataset.uiState") == "default")
        assert js(browser, element("btn-light") + ".style.backgroundColor") == ""
        frames = sent_frames(browser)
        hello_at = [i for i, f in enumerate(frames) if f.get("type") == "client_hello"][1]
        assert len(frames[1:hello_at]) == sealed_before  # nothing went out while the gateway was away
        after = frames[hello_at + 1:]
        assert after and [f["seq"] for f in after] == list(range(1, len(after) + 1))

        # Re-attached: a controller line reaches the page again.
        _, writer = await paint(demo)
        await until(lambda: js(browser, element("gau-temperature") + ".style.backgroundColor") == "rgb(0, 255, 0)")
        writer.close()
        shot_and_check(demo, browser, "after-restart.png")

    asyncio.run(main())


def test_a_phone_held_upright_has_one_status_line_and_the_panel_the_whole_width(demo, browser):
    async def main():
        reader, writer = await controller(demo, {"type": "reset_states", "handsets": ["Living room"]})
        assert json.loads(await asyncio.wait_for(reader.readline(), WAIT)) == {"type": "states_reset"}
        writer.close()
        _, writer = await paint(demo)
        writer.close()
        open_page(browser, demo)
        await until(lambda: js(browser, element("gau-temperature") + ".style.backgroundColor") == "rgb(0, 255, 0)")
        assert js(browser, "window.innerWidth") == PHONE["width"]
        status = js(browser, "(() => { const s = document.getElementById('status');"
                             " return [s.getBoundingClientRect().height, parseFloat(getComputedStyle(s).lineHeight),"
                             " s.scrollWidth <= s.clientWidth]; })()")
        assert status[0] < 2 * status[1] and status[2], f"the status line is {status[0]} px high"
        gateway = browser.find_element("id", "gateway")
        assert not gateway.is_displayed()
        # The panel takes the whole width, right below the header.
        screen = js(browser, "document.getElementById('screen').getBoundingClientRect().toJSON()")
        header = js(browser, "document.querySelector('header').getBoundingClientRect().bottom")
        assert screen["left"] == 0 and abs(screen["width"] - PHONE["width"]) < 1, screen
        assert screen["top"] - header < 8, (screen, header)
        shot_and_check(demo, browser, "phone-upright.png")

        # The details come on demand, and go again.
        more = browser.find_element("id", "status-more")
        more.click()
        identity = json.load(open(demo.path("keys", "identity.json")))
        wait_for(lambda: gateway.is_displayed(), what="the status details shown")
        assert identity["device_id"] in gateway.text and more.get_attribute("aria-expanded") == "true"
        keep_shot(browser.get_screenshot_as_png(), "phone-upright-details.png")
        more.click()
        wait_for(lambda: not gateway.is_displayed(), what="the status details hidden")

        # The Help popup, and its Close under a finger.
        browser.find_element("css selector", '[data-id="adv-help"]').click()
        await until(lambda: js(browser, element("frm-popup") + ".dataset.overlay") == "ovl-help")
        keep_shot(browser.get_screenshot_as_png(), "phone-upright-help.png")
        browser.find_element("css selector", '[data-id="adv-close-help"]').click()
        await until(lambda: js(browser, element("frm-popup") + ".dataset.shown") == "false")

    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
    browser.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    try:
        asyncio.run(main())
    finally:
        browser.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_a_changed_address_switches_the_open_page_to_that_handset(demo, browser):
    async def main():
        open_page(browser, demo)
        browser.execute_script("location.hash = '#hs-kitchen'")
        await until(lambda: js(browser, element("btn-kitchen-light")) and js(browser, element("btn-light")) is None,
                    "the kitchen drawn")
        await until(lambda: js(browser, "document.getElementById('screen').dataset.synced") == "true", "synced")
        # Attached at the gateway, without a new session: a controller line for the kitchen reaches the page.
        assert len([f for f in sent_frames(browser) if f.get("type") == "client_hello"]) == 1
        _, writer = await controller(demo, {"UI": "Kitchen", "actions": [
            {"name": "Status", "event": "text", "value": "Hello kitchen"}]})
        await until(lambda: js(browser, element("txt-kitchen-status") + ".textContent") == "Hello kitchen")
        writer.close()
        current = "document.querySelector('#handsets [aria-current=\"true\"]').textContent"
        assert js(browser, current) == "Kitchen"

        # An address naming no handset gives way to the one shown.
        browser.execute_script("location.hash = '#hs-nowhere'")
        await until(lambda: js(browser, "location.hash") == "#hs-kitchen", "the address put back")
        assert js(browser, element("btn-kitchen-light"))

        browser.execute_script("location.hash = '#" + HANDSET + "'")
        await until(lambda: js(browser, element("btn-light")) and js(browser, current) == "Living room",
                    "the living room drawn again")

    asyncio.run(main())


def test_page_refuses_a_restarted_gateway_with_another_key(demo, browser):
    key_path = demo.path("keys", "device.key")
    saved = key_path + ".saved"
    shutil.copy2(key_path, saved)
    token = demo.login()
    try:
        async def main():
            open_page(browser, demo)
            other = Ed25519PrivateKey.generate().private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
            with open(key_path, "wb") as f:
                f.write(other)
            starts = len(demo.gateway_starts())
            assert demo.admin("POST", "/api/admin/restart", token=token)[0] == 200
            demo.wait_gateway_started(starts)
            await until(lambda: state(browser) == "refused", "refused")
            assert "does not verify against the pinned device key" in js(browser,
                                                                         "document.getElementById('refusal').textContent")
            # The new hello got no sealed frame, and no further attempt follows.
            assert since_last_hello(sent_frames(browser)) == []

        asyncio.run(main())
    finally:
        shutil.move(saved, key_path)
        starts = len(demo.gateway_starts())
        assert demo.admin("POST", "/api/admin/restart", token=token)[0] == 200
        demo.wait_gateway_started(starts)


def test_page_pinned_to_another_key_refuses_and_sends_nothing_sealed(demo, browser):
    settings_path = demo.path("www", "settings.json")
    original = open(settings_path).read()
    other = Ed25519PrivateKey.generate().public_key().public_bytes(serialization.Encoding.Raw,
                                                                   serialization.PublicFormat.Raw)
    with open(settings_path, "w") as f:
        json.dump(dict(json.loads(original), devicePublicKey=base64.b64encode(other).decode()), f)
    try:
        browser.get(demo.url)

        async def main():
            await until(lambda: state(browser) == "refused")
            refusal = browser.find_element("id", "refusal")
            assert refusal.is_displayed()
            assert "does not verify against the pinned device key" in refusal.text
            assert [f["type"] for f in sent_frames(browser)] == ["client_hello"]
            assert js(browser, "document.getElementById('sealed-out').textContent") == "0"
            assert js(browser, "document.getElementById('handsets').children.length") == 0

        asyncio.run(main())
    finally:
        with open(settings_path, "w") as f:
            f.write(original)


def test_console_lines_all_carry_a_message(demo):
    """Every log line of both services names what happened before its fields."""
    line = re.compile(r"^(gateway|admin) +\| \S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) (.*)$")
    logged = [m for m in map(line.match, demo.output()) if m]
    assert len(logged) > 20
    empty = [m.string for m in logged if not m.group(3) or m.group(3)[0] == " " or "=" in m.group(3).split(" ")[0]]
    assert not empty, empty
    assert not [l for l in demo.output() if "\x1b[" in l]  # not a terminal: no colour codes
    assert any(" INFO panel ui.event client_id=" in m.string for m in logged)
    assert any(" INFO tcp client connected peer=127.0.0.1:" in m.string for m in logged)
    assert any(" INFO tcp client disconnected peer=127.0.0.1:" in m.string for m in logged)
