"""Twenty panels on Wi-Fi (each frame 30 +- 20 ms late each way, 2 % of
them lost) and a controller on the wired LAN sending 50 lines a second:
every change reaches every panel, in order, and no session drops."""
import asyncio
import re
import time

from e2e import until
from services import LIVING_ROOM, Controller, Gateway, open_panel, text_command

PANELS = 20
RATE = 50
LINES = 600


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def retransmitted_segments(host):
    """Segments the host's established connections retransmitted so far."""
    return sum(int(n) for n in re.findall(r"\bretrans:\d+/(\d+)", host.sh("ss", "-Htni", "state", "established")))


def test_every_change_reaches_every_panel_in_order(make_lab, figures):
    lab = make_lab("a", 231)
    gw_host = lab.host("gw", "0.1")
    ctl_host = lab.host("ctl", "0.2")
    lab.wifi("wifi", 30, 20, 2)
    panel_hosts = [lab.host(f"tab{i}", f"1.{10 + i}", segment="wifi") for i in range(PANELS)]
    lab.pin_neighbours()
    # Without batching each line is a message of its own, so a change that
    # went missing is a loss, not a merge within the batching window.
    gateway = Gateway(lab, gw_host, config={"enableDeltaBatch": False}).start()

    async def main():
        opened = await asyncio.gather(*(open_panel(h, gateway) for h in panel_hosts))
        panels = [p for p, _ in opened]
        controller = await Controller.connect(ctl_host, gateway)
        sent = {}
        got = [[] for _ in panels]
        pongs = []

        async def read(i, panel):
            while True:
                t, msg = await panel.recv()
                arrived = time.monotonic()
                if msg.get("type") == "pong":
                    pongs.append(arrived - panel.ping_sent)
                if t != "handset_delta_message":
                    continue
                for d in msg["deltas"]:
                    if d["view_id"] == "txt-status" and d["property_name"] == "text":
                        got[i].append((int(d["new_value"]), arrived))

        async def ping_each_second(panel):
            while True:
                panel.ping_sent = time.monotonic()
                await panel.send({"type": "ping"})
                await asyncio.sleep(1)

        readers = [asyncio.create_task(read(i, p)) for i, p in enumerate(panels)]
        pingers = [asyncio.create_task(ping_each_second(p)) for p in panels]
        retrans_before = retransmitted_segments(gw_host)
        start = time.monotonic()
        for n in range(LINES):
            # Paced on the schedule, not on how long the last line took.
            await asyncio.sleep(max(0.0, start + n / RATE - time.monotonic()))
            sent[n] = time.monotonic()
            await controller.send(text_command(LIVING_ROOM[0], "Status", str(n)))
        await until(lambda: all(g and g[-1][0] == LINES - 1 for g in got) or any(r.done() for r in readers),
                    "every panel has the last line")
        for task in pingers:
            task.cancel()
        for i, task in enumerate(readers):
            assert not task.done(), f"panel {i} ended: {task.exception()!r}"
            task.cancel()

        for i, g in enumerate(got):
            assert [n for n, _ in g] == list(range(LINES)), f"panel {i} missed or reordered changes"
        assert gateway.count(r"INFO ws disconnected") == 0, gateway.tail()
        assert gateway.count(r"INFO ws connected") == PANELS
        latencies = [(t - sent[n]) * 1000 for g in got for n, t in g]
        rtts = [r * 1000 for r in pongs]
        figures(f"{PANELS} panels over Wi-Fi (30+-20 ms each way, 2 % loss), {LINES} lines at {RATE}/s: "
                f"{len(latencies)} deliveries, none lost or out of order, no session dropped; "
                f"latency p50 {percentile(latencies, 50):.0f} ms, p99 {percentile(latencies, 99):.0f} ms, "
                f"max {max(latencies):.0f} ms; request round trip p50 {percentile(rtts, 50):.0f} ms; "
                f"{retransmitted_segments(gw_host) - retrans_before} segments retransmitted by the gateway")
        for p in panels:
            await p.close()
        controller.abort()

    asyncio.run(main())
    gateway.stop()
