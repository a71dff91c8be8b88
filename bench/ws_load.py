#!/usr/bin/python3
"""Load tool for the panel WebSocket service.

Opens N panels on one handset (spread over worker processes), lets one of
them tap a toggle again and again, and measures how fast the gateway fans the
gestures out to the other N-1 panels and how long a gesture takes from the
sender's socket to each receiver:

  * paced: gestures at a low fixed rate (no queueing): latency;
  * flood: as fast as the receivers keep up, at most WINDOW gestures ahead of
    the slowest receiver (the per-client queue holds 1024): throughput.

Usage: ws_load.py --server PATH [--panels 10,100] [--gestures 2000]
The server is the panel test gateway (tests/ws/panel_test_server.cc).
"""

import argparse
import asyncio
import json
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ws", "e2e"))
from panel_client import Panel, load_device_public_key  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "tests", "ws", "e2e", "fixture")
WINDOW = 256
TAP = {"method": "POST", "path": "/api/v1/event", "body": {"handset_id": "h1", "view_id": "t1", "gesture": "tap"}}


async def open_attached(url, key_path):
    p = await Panel.connect(url, load_device_public_key(key_path))
    await p.handshake()
    await p.send({"method": "POST", "path": "/api/v1/set-handset", "body": {"handset_id": "h1"}})
    await p.recv_non_status()  # snapshot
    return p


def worker(url, key_path, n_panels, expected, progress, ready, results):
    async def main():
        panels = [await open_attached(url, key_path) for _ in range(n_panels)]
        ready.put(n_panels)
        counts = [0] * n_panels
        times = [[] for _ in range(n_panels)]

        async def drain(i, p):
            while counts[i] < expected:
                text = await p.ws.recv()
                t = time.monotonic()
                kind, _ = p.open(text)
                if kind == "handset_delta_message":
                    times[i].append(t)
                    counts[i] += 1
                    progress.value = min(counts)

        await asyncio.gather(*(drain(i, p) for i, p in enumerate(panels)))
        results.put(times)
        for p in panels:
            await p.close()

    asyncio.run(main())


async def run_sender(url, key_path, paced, flood, progress_values, server_pid):
    sender = await open_attached(url, key_path)
    sends = []
    # Paced phase: 100 gestures per second.
    for _ in range(paced):
        sends.append(time.monotonic())
        await sender.send(TAP)
        await asyncio.sleep(0.01)
    flood_start = time.monotonic()
    cpu_start = server_cpu_seconds(server_pid)
    for k in range(flood):
        while len(sends) - min(v.value for v in progress_values) > WINDOW:
            await asyncio.sleep(0.0005)
        sends.append(time.monotonic())
        await sender.send(TAP)
    await sender.close()
    return sends, flood_start, cpu_start


def server_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(server_bin, n, paced, flood, procs):
    tmp = tempfile.mkdtemp(prefix="ws-load-")
    key = os.path.join(tmp, "device.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ident = os.path.join(tmp, "identity.json")
    with open(ident, "w") as f:
        json.dump({"device_id": "load"}, f)
    server = subprocess.Popen([server_bin, "--assets", FIXTURE, "--identity", ident, "--key", key,
                               "--status-ms", "600000", "--log", "error"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        while not line.startswith("PORT "):
            line = server.stdout.readline()
        url = f"ws://127.0.0.1:{int(line[5:])}/ui-panel"
        # The gateway prints every ui.event document; keep its pipe drained.
        threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()

        receivers = n - 1
        total = paced + flood
        ctx = mp.get_context("fork")
        ready, results = ctx.Queue(), ctx.Queue()
        per = [receivers // procs + (1 if i < receivers % procs else 0) for i in range(procs)]
        per = [c for c in per if c > 0]
        progress = [ctx.Value("q", 0, lock=False) for _ in per]
        workers = [ctx.Process(target=worker, args=(url, key, c, total, progress[i], ready, results))
                   for i, c in enumerate(per)]
        for w in workers:
            w.start()
        for _ in workers:
            ready.get(timeout=120)

        sends, flood_start, cpu_at_flood = asyncio.run(run_sender(url, key, paced, flood, progress, server.pid))
        all_times = []
        for _ in workers:
            all_times.extend(results.get(timeout=300))
        cpu_flood = server_cpu_seconds(server.pid) - cpu_at_flood
        for w in workers:
            w.join()
    finally:
        server.terminate()
        server.wait()

    paced_lat = [(times[k] - sends[k]) * 1000 for times in all_times for k in range(paced)]
    flood_lat = [(times[k] - sends[k]) * 1000 for times in all_times for k in range(paced, total)]
    flood_end = max(times[-1] for times in all_times)
    flood_secs = flood_end - flood_start
    deliveries = flood * receivers

    def pct(xs, q):
        xs = sorted(xs)
        return xs[min(len(xs) - 1, int(q * len(xs)))]

    return {
        "panels": n,
        "gestures_per_s": flood / flood_secs,
        "deliveries_per_s": deliveries / flood_secs,
        "paced_p50_ms": statistics.median(paced_lat),
        "paced_p99_ms": pct(paced_lat, 0.99),
        "flood_p50_ms": statistics.median(flood_lat),
        "flood_p99_ms": pct(flood_lat, 0.99),
        "server_cpu": cpu_flood / flood_secs,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--panels", default="10,100")
    ap.add_argument("--paced", type=int, default=200)
    ap.add_argument("--gestures", type=int, default=2000)
    ap.add_argument("--procs", type=int, default=max(1, min(4, (os.cpu_count() or 2) - 2)))
    args = ap.parse_args()
    print(f"{'panels':>6} {'gestures/s':>11} {'deliveries/s':>13} {'paced p50':>10} {'paced p99':>10} "
          f"{'flood p50':>10} {'flood p99':>10} {'server CPU':>10}  (latency in ms; CPU in cores while flooding; "
          f"{args.procs} receiver processes)")
    for n in (int(x) for x in args.panels.split(",")):
        r = measure(args.server, n, args.paced, args.gestures, args.procs)
        print(f"{r['panels']:>6} {r['gestures_per_s']:>11.0f} {r['deliveries_per_s']:>13.0f} "
              f"{r['paced_p50_ms']:>10.2f} {r['paced_p99_ms']:>10.2f} {r['flood_p50_ms']:>10.2f} "
              f"{r['flood_p99_ms']:>10.2f} {r['server_cpu']:>10.2f}", flush=True)


if __name__ == "__main__":
    main()
