#!/usr/bin/env python3
"""Host-to-browser latency of the gateway's stream session, run by hand:
a scripted host sends 1080p60-sized video records (a key frame every 2 s)
at a fixed bitrate through quillmere-browser to headless Chromium, and the
same records cross a plain loopback TCP connection in the same run (the
bridge leg alone). Reports p50/p99 per record for both, the delivered
throughput and the gateway's CPU time per GB, at 20 and 80 Mbit/s and at
two rates beyond, which show the largest rate the session carries.

  QUILLMERE_BROWSER=build/browser/quillmere-browser \\
  NODE_PATH=build/tests/browser/webclient-modules/node_modules \\
  bench/gateway_stream_bench.py [seconds]
"""

import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser", "program"))
from gateway_harness import framed, read_record  # noqa: E402
from scripted_stream_host import VIDEO, ScriptedHost, media_record  # noqa: E402
from stream_session_test import READY, TICKET, Running  # noqa: E402

FPS = 60


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LoopbackLeg:
    """The bridge leg alone: records over one loopback TCP connection."""

    def __init__(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.sender = socket.create_connection(listener.getsockname())
        self.receiver, _ = listener.accept()
        listener.close()
        self.latencies = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            record = read_record(self.receiver)
            if record is None:
                return
            sent = int.from_bytes(record[12:20], "big")
            self.latencies.append(time.time() * 1000 - sent / 1000)

    def send(self, record):
        self.sender.sendall(framed(record))

    def close(self):
        self.sender.close()


def run(mbit, seconds):
    leg = LoopbackLeg()
    frame_bytes = int(mbit * 1e6 / 8 / FPS)
    sent = {"bytes": 0, "records": 0}

    def script(channel):
        channel.control(dict(READY, bitrate=int(mbit * 1000)))
        start = time.monotonic()
        record_id = 1
        while time.monotonic() - start < seconds:
            key = record_id % (2 * FPS) == 1
            size = frame_bytes * 5 if key else frame_bytes
            payload = os.urandom(size)
            record = media_record(VIDEO, 1 if key else 0, record_id, time.time_ns() // 1000, payload)
            channel.connection.sendall(framed(record))
            leg.send(record)
            sent["bytes"] += len(record)
            sent["records"] += 1
            record_id += 1
            delay = start + record_id / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        time.sleep(1)
        channel.connection.close()

    host = ScriptedHost(script)
    running = Running(host)
    try:
        pid = running.gateway.process.pid
        cpu_before = cpu_seconds(pid)
        results = running.probe([{"url": f"{running.origin}/wt?ticket={TICKET}", "hashVideo": False, "waitFor": "closed",
                                  "closeWithin": (seconds + 30) * 1000}])
        cpu = cpu_seconds(pid) - cpu_before
    finally:
        running.close()
        leg.close()
    video = results[0]["video"]
    latencies = [v["arrived"] - v["time"] / 1000 for v in video]
    delivered = sum(v["length"] for v in video)
    span = (video[-1]["arrived"] - video[0]["arrived"]) / 1000 if len(video) > 1 else float("nan")
    return {
        "mbit": mbit, "records": len(video), "sent_records": sent["records"],
        "gateway_p50_ms": round(percentile(latencies, 0.5), 2), "gateway_p99_ms": round(percentile(latencies, 0.99), 2),
        "bridge_leg_p50_ms": round(percentile(leg.latencies, 0.5), 3), "bridge_leg_p99_ms": round(percentile(leg.latencies, 0.99), 3),
        "delivered_mbit_s": round(delivered * 8 / 1e6 / span, 1),
        "gateway_cpu_s_per_gb": round(cpu / (delivered / 1e9), 2) if delivered else None,
    }


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    for mbit in (20, 80, 160, 240):
        print(json.dumps(run(mbit, seconds)), flush=True)


if __name__ == "__main__":
    main()
