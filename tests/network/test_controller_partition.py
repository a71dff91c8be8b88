"""A subscribed controller loses its link (its address partitioned from the
gateway) while a panel keeps tapping. It comes back from a new address and
says hello with its token once a second: tries while the gateway still
holds the old connection get new sessions; the first try after the gateway
gave the old connection up resumes the session, subscriptions and all.
Meanwhile what the gateway writes to the lost controller stays bounded."""
import asyncio
import time

from services import LIVING_ROOM, Controller, Gateway, open_panel, tap, ui_event

BOUND_S = 60  # a vanished controller is given up within this


def test_a_controller_that_lost_its_link_resumes_its_session(make_lab, figures):
    lab = make_lab("c", 233)
    gw_host = lab.host("gw", "0.1")
    ctl_host = lab.host("ctl", "0.2")
    new_address = ctl_host.add_address("0.3")
    tablet = lab.host("tab", "1.10")
    gateway = Gateway(lab, gw_host).start()

    async def main():
        controller = await Controller.connect(ctl_host, gateway, source=ctl_host.address)
        token = (await controller.hello())["session"]
        await controller.subscribe(LIVING_ROOM[0])
        panel, _ = await open_panel(tablet, gateway)

        async def keep_tapping():
            while True:
                await tap(panel, "btn-light")
                await asyncio.sleep(0.05)

        tapping = asyncio.create_task(keep_tapping())
        await controller.recv_until(lambda m: ui_event(m) == ("tap", tablet.address))

        peer = f"{ctl_host.address}:"
        send_queue = []

        async def watch_send_queue():
            while True:
                send_queue.extend(q for _, p, q in gw_host.tcp_connections(gateway.tcp_port) if p.startswith(peer))
                await asyncio.sleep(0.5)

        rss_before = gateway.rss_kib()
        gw_host.block(ctl_host.address)
        lost = time.monotonic()
        watching = asyncio.create_task(watch_send_queue())

        tries = []  # (start, resumed)
        while True:
            started = time.monotonic()
            again = await Controller.connect(ctl_host, gateway, source=new_address)
            hello = await again.hello(resume=token)
            tries.append((started, hello.get("resumed", False)))
            if hello.get("resumed"):
                break
            assert hello["session"] != token
            again.abort()
            assert started - lost < BOUND_S + 30, "no resume"
            await asyncio.sleep(max(0.0, started + 1 - time.monotonic()))
        resumed = time.monotonic() - lost
        rss_after = gateway.rss_kib()
        watching.cancel()

        noticed_at, _ = gateway.wait_line(rf"INFO tcp client disconnected peer={peer}", after=lost)
        noticed = noticed_at - lost
        assert noticed <= BOUND_S, f"given up after {noticed:.1f} s"
        # Every try after the gateway said it let the connection go resumed
        # (the line comes after the release, so a try just before may too).
        assert all(ok for start, ok in tries if start > noticed_at), tries
        assert not any(ok for _, ok in tries[:-1])
        gateway.wait_line(r"WARN tcp resume token already claimed; issuing new session", after=lost)
        assert gateway.count(r"WARN tcp writer event queue full; dropping ui.event for slow client", lost) > 0
        # The session came back with its subscription: the panel's taps
        # reach this connection without a new subscribe.
        await again.recv_until(lambda m: ui_event(m) == ("tap", tablet.address))
        await again.send({"type": "subscriptions"})
        subs = await again.recv_until(lambda m: m.get("type") == "subscriptions")
        assert subs["handsets"] == [LIVING_ROOM[0]]

        gw_host.unblock(ctl_host.address)
        tapping.cancel()
        figures(f"controller partitioned: given up by the gateway after {noticed:.1f} s (bound {BOUND_S} s); "
                f"retrying from a new address once a second it resumed its session with its token "
                f"{resumed:.1f} s after losing its link ({len(tries) - 1} tries before got new sessions); "
                f"the gateway's send queue to it peaked at {max(send_queue, default=0)} bytes, "
                f"{gateway.count('event queue full', lost)} events dropped for it, "
                f"resident size {rss_before} -> {rss_after} KiB")
        await panel.close()
        again.abort()
        controller.abort()

    asyncio.run(main())
    gateway.stop()
