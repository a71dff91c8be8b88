"""Small MQTT-over-WebSocket client for the broker tests (Debian's Python).

  connect PORT USER PASSWORD     prints the CONNACK code ("rc=0", "rc=5", or "rc=none")
  roundtrip PORT USER PASSWORD [SIZE]
                                 subscribes, publishes one message to itself, prints "got=<payload>"
                                 (with SIZE: a payload of SIZE bytes, prints "got=<length>" or "got=None")
  idle PORT SECONDS              opens a WebSocket ("mqtt"), sends nothing; prints "closed" when the
                                 server closes it within SECONDS, else "open"; also "proto=<subprotocol>"
  hold PORT COUNT SECONDS        opens COUNT WebSockets one after another, prints "opened=N" (how many
                                 completed the handshake and were still open after a moment)
"""
import asyncio
import sys
import threading

import paho.mqtt.client as mqtt


def connect(port, user, password, roundtrip=False, size=None):
    result = {"rc": None, "got": None}
    done = threading.Event()
    client = mqtt.Client(client_id="", transport="websockets")
    client.username_pw_set(user, password)

    def on_connect(c, userdata, flags, rc):
        result["rc"] = rc
        if rc == 0 and roundtrip:
            c.subscribe("pelmora/test", qos=1)
        else:
            done.set()

    def on_subscribe(c, userdata, mid, granted):
        c.publish("pelmora/test", b"hello" if size is None else b"x" * size, qos=1)

    def on_message(c, userdata, msg):
        result["got"] = msg.payload.decode() if size is None else len(msg.payload)
        done.set()

    def on_disconnect(c, userdata, rc):
        done.set()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.on_disconnect = on_disconnect
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    done.wait(10)
    client.loop_stop()
    if roundtrip:
        print("got=%s" % result["got"])
    else:
        print("rc=%s" % ("none" if result["rc"] is None else result["rc"]))


async def idle(port, seconds):
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/mqtt" % port, subprotocols=["mqtt"]) as ws:
        print("proto=%s" % ws.subprotocol)
        try:
            await asyncio.wait_for(ws.wait_closed(), seconds)
            print("closed")
        except asyncio.TimeoutError:
            print("open")


async def hold(port, count, seconds):
    import websockets

    socks = []
    for _ in range(count):
        try:
            socks.append(await websockets.connect("ws://127.0.0.1:%d/mqtt" % port, subprotocols=["mqtt"]))
        except Exception:
            pass
    await asyncio.sleep(seconds)
    print("opened=%d" % sum(1 for s in socks if s.open))
    for s in socks:
        await s.close()


def main():
    cmd, port = sys.argv[1], int(sys.argv[2])
    if cmd == "connect":
        connect(port, sys.argv[3], sys.argv[4])
    elif cmd == "roundtrip":
        size = int(sys.argv[5]) if len(sys.argv) > 5 else None
        connect(port, sys.argv[3], sys.argv[4], roundtrip=True, size=size)
    elif cmd == "idle":
        asyncio.run(idle(port, float(sys.argv[3])))
    elif cmd == "hold":
        asyncio.run(hold(port, int(sys.argv[3]), float(sys.argv[4])))


if __name__ == "__main__":
    main()
