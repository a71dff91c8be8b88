"""Two gateways, each an MQTT client of its own node of a two-node RabbitMQ
cluster: a command published at node 1 reaches a panel on node 2's
gateway, a tap there reaches a controller subscribed at node 1, and after
node 2 restarts its gateway is connected again by itself."""
import asyncio
import json
import time

from e2e import until
from services import LIVING_ROOM, Gateway, MqttClient, RabbitCluster, StatusWatch, open_panel, tap

CMD_TOPIC = f"pelmora/ui/{LIVING_ROOM[0]}/cmd"


def test_two_gateways_share_a_clustered_broker(make_lab, figures):
    lab = make_lab("e", 235)
    gw_hosts = [lab.host("gw1", "0.1"), lab.host("gw2", "0.3")]
    ctl_host = lab.host("ctl", "0.2")
    broker = lab.host("broker", "0.4")
    tablets = [lab.host("tab1", "1.10"), lab.host("tab2", "1.11")]
    began = time.monotonic()
    cluster = RabbitCluster(lab, broker).start()
    clustered = time.monotonic() - began
    gateways = [Gateway(lab, h, name=f"gw{n}", mqtt={"host": broker.address, "port": cluster.mqtt_port(n),
                                                     "clientId": f"pelmora-gw{n}"}).start()
                for n, h in ((1, gw_hosts[0]), (2, gw_hosts[1]))]
    controller = MqttClient(ctl_host, broker.address, cluster.mqtt_port(1), "controller-e")
    controller.subscribe("pelmora/ui/+/event")
    publish = lambda command: controller.publish(CMD_TOPIC, command)  # noqa: E731

    def taps_from(tablet, after):
        return [m for m in controller.received(after) if json.loads(m[2]).get("Client") == tablet.address]

    async def main():
        panels = [(await open_panel(t, g))[0] for t, g in zip(tablets, gateways)]
        watches = [StatusWatch(p) for p in panels]
        # Node 1's command reaches the panel on node 2's gateway, and node
        # 2's gateway's tap the controller at node 1.
        await watches[1].until_shown(publish, "node 1 to gateway 2")
        await watches[0].until_shown(publish, "node 1 to gateway 1")
        t = time.monotonic()
        await tap(panels[1], "btn-light")
        await until(lambda: taps_from(tablets[1], t), "gateway 2's tap at node 1")

        cluster.stop_node(2)
        stopped = time.monotonic()
        gateways[1].wait_line(r"WARN mqtt loop error, will reconnect", after=stopped - 1)
        cluster.start_node(2)
        await asyncio.to_thread(cluster.wait_node, 2)
        up = time.monotonic()
        _, published, shown = await watches[1].until_shown(publish, "after the restart")
        t = time.monotonic()
        await tap(panels[1], "btn-light")
        await until(lambda: taps_from(tablets[1], t), "gateway 2's tap at node 1 after the restart")
        await watches[0].until_shown(publish, "gateway 1 still")
        figures(f"two gateways on a two-node RabbitMQ cluster (up and clustered in {clustered:.0f} s): "
                f"commands at node 1 reached gateway 2's panel and its taps the controller at node 1; node 2 "
                f"restarted in {up - stopped:.1f} s, after which gateway 2 took commands again within "
                f"{shown - up:.1f} s")
        for w in watches:
            w.stop()
        for p in panels:
            await p.close()

    asyncio.run(main())
    controller.close()
    for g in gateways:
        g.stop()
