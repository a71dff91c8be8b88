"""The MQTT broker on a host of its own is cut off from the gateway for 60 s
while a panel keeps tapping and a controller keeps publishing: the
connector notices (keep-alive), tries again with its back-off, keeps its
memory flat meanwhile, and once the partition heals it is connected again
and the commands published after it reach the panel."""
import asyncio
import json
import time

from e2e import until
from services import LIVING_ROOM, Gateway, MqttClient, StatusWatch, open_panel, start_mosquitto, tap, text_command

PARTITION_S = 60
KEEP_ALIVE_S = 10
CMD_TOPIC = f"pelmora/ui/{LIVING_ROOM[0]}/cmd"


def test_the_connector_comes_back_after_a_broker_partition(make_lab, figures):
    lab = make_lab("d", 234)
    gw_host = lab.host("gw", "0.1")
    ctl_host = lab.host("ctl", "0.2")
    broker = lab.host("broker", "0.4")
    tablet = lab.host("tab", "1.10")
    start_mosquitto(lab, broker)
    gateway = Gateway(lab, gw_host, mqtt={"host": broker.address, "port": 1883, "clientId": "pelmora-network-d",
                                          "keepAliveSec": KEEP_ALIVE_S}).start()
    controller = MqttClient(ctl_host, broker.address, 1883, "controller-d")
    controller.subscribe("pelmora/ui/+/event")

    async def main():
        panel, _ = await open_panel(tablet, gateway)
        watch = StatusWatch(panel)
        publish = lambda command: controller.publish(CMD_TOPIC, command)  # noqa: E731
        await watch.until_shown(publish, "before")
        await tap(panel, "btn-light")
        await until(lambda: [m for m in controller.received() if json.loads(m[2]).get("Client") == tablet.address],
                    "the tap published")

        async def keep_tapping():
            while True:
                await tap(panel, "btn-light")
                await asyncio.sleep(0.1)

        tapping = asyncio.create_task(keep_tapping())
        rss = [gateway.rss_kib()]
        broker.block(gw_host.address)
        cut = time.monotonic()
        while time.monotonic() < cut + PARTITION_S:
            controller.publish(CMD_TOPIC, text_command(LIVING_ROOM[0], "Status", "during"))
            rss.append(gateway.rss_kib())
            await asyncio.sleep(1)
        broker.unblock(gw_host.address)
        healed = time.monotonic()

        noticed_at, m = gateway.wait_line(r"WARN mqtt loop error, will reconnect error=(.*) backoff_ms", after=cut)
        assert noticed_at < healed, "the connector did not notice the partition"
        attempts = gateway.count(r"WARN mqtt loop error, will reconnect", after=cut)
        _, published, shown_at = await watch.until_shown(publish, "after")
        recovered = shown_at - healed
        events_before = len(controller.received(after=shown_at))
        await until(lambda: len(controller.received(after=shown_at)) > events_before, "taps published again")
        tapping.cancel()
        watch.stop()
        # Resident size over the second half of the partition, when the
        # connector was only trying: flat, whatever was tapped meanwhile.
        half = rss[len(rss) // 2:]
        assert max(half) - half[0] < 16 * 1024, rss
        figures(f"broker partitioned {PARTITION_S} s (keepAliveSec {KEEP_ALIVE_S}): noticed after "
                f"{noticed_at - cut:.1f} s ({m.group(1).strip()}), {attempts} connection attempts during it; "
                f"{recovered:.1f} s after it healed a command published then reached the panel "
                f"(its latency {shown_at - published:.2f} s); resident size {rss[0]} -> {max(rss)} KiB at most "
                f"while {int(PARTITION_S / 0.1)} taps were made")
        await panel.close()

    asyncio.run(main())
    controller.close()
    gateway.stop()
