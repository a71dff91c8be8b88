"""A tablet vanishes (its link goes down: no FIN) with the default heartbeat:
the gateway notices within three heartbeat periods, the subscribed
controllers hear "disconnected", and once the link is back the tablet
connects again and is shown what changed meanwhile."""
import asyncio
import time

from e2e import until
from services import LIVING_ROOM, Controller, Gateway, delta_value, open_panel, text_command, ui_event

HEARTBEAT_S = 30  # the default heartbeatIntervalMs


def test_a_vanished_tablet_is_noticed_and_comes_back_to_the_stored_state(make_lab, figures):
    lab = make_lab("b", 232)
    gw_host = lab.host("gw", "0.1")
    ctl_host = lab.host("ctl", "0.2")
    tablet = lab.host("tab", "1.10")
    gateway = Gateway(lab, gw_host).start()

    async def main():
        controller = await Controller.connect(ctl_host, gateway)
        await controller.hello()
        await controller.subscribe(LIVING_ROOM[0])
        panel, _ = await open_panel(tablet, gateway)
        # Gone once all it was sent is acknowledged: the next ping or status
        # message is the first data left unacknowledged.
        await until(lambda: [q for _, peer, q in gw_host.tcp_connections() if peer.startswith(tablet.address + ":")]
                    == [0], "everything sent to the tablet acknowledged")
        tablet.link_down()
        gone = time.monotonic()

        heard = await controller.recv_until(lambda m: ui_event(m) == ("disconnected", tablet.address),
                                            timeout=3 * HEARTBEAT_S + 60)
        noticed = time.monotonic() - gone
        _, why = gateway.wait_line(r"WARN ws err error=(.*)", after=gone)
        gateway.wait_line(r"INFO ws disconnected", after=gone)
        assert heard == {"Client": tablet.address, "UI": {LIVING_ROOM[0]: {"event": "disconnected"}}}
        assert noticed <= 3 * HEARTBEAT_S + 5, f"noticed after {noticed:.1f} s"

        # Changed while the tablet is away; it finds the change on its return.
        await controller.send(text_command(LIVING_ROOM[0], "Status", "changed while away"))
        await controller.send({"type": "get_states", "handsets": [LIVING_ROOM[0]]})
        states = await controller.recv_until(lambda m: LIVING_ROOM[0] in m and "text" in m[LIVING_ROOM[0]])
        assert states[LIVING_ROOM[0]]["text"]["txt-status"] == "changed while away"
        panel.ws.transport.abort()
        tablet.link_up()
        back = time.monotonic()
        again, snapshot = await open_panel(tablet, gateway)
        assert delta_value(snapshot, "txt-status", "text") == "changed while away"
        figures(f"heartbeat {HEARTBEAT_S} s: a vanished tablet was noticed after {noticed:.1f} s "
                f"('{why.group(1)}'; bound {3 * HEARTBEAT_S} s) and the controller told; back on its link it "
                f"showed the stored state {time.monotonic() - back:.2f} s later")
        await again.close()
        controller.abort()

    asyncio.run(main())
    gateway.stop()
