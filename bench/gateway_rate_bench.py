#!/usr/bin/env python3
"""The gateway's adaptive video bitrate on a constrained link, run by hand
(as root): in a network namespace of its own, two gateways stream to
headless Chromium at once, one with adaptive bitrate and one without. A
scripted encoder behind each answers {"op":"bitrate"} with a "rate" record
and from then on sends video at that rate (a key frame every 2 s or when
asked); the browser sends "feedback" counters once a second. nftables on
the input hook shapes the gateway-to-browser datagrams: 20 s clean, 30 s
limited to 10 Mbit/s with 2 % loss, 60 s clean (the kernel has no netem).
Reports, per gateway, the time to the first decrease, the rate settled
under the limit, the time back to 20 Mbit/s and what the browser received
in each phase.

  QUILLMERE_BROWSER=build/browser/quillmere-browser \\
  NODE_PATH=DIR/node_modules \\
  bench/gateway_rate_bench.py [clean limited recovery]

GATEWAY_RATE_BENCH_RAW=FILE keeps what both browsers received.
"""

import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser", "program"))
from gateway_harness import framed  # noqa: E402
from scripted_stream_host import VIDEO, ScriptedHost, media_record  # noqa: E402
from stream_session_test import READY, TICKET, Running  # noqa: E402

NAMESPACE_VARIABLE = "GATEWAY_RATE_BENCH_NETNS"
FPS = 60
START_KBPS = 20000
LIMIT_KBPS = 10000
LOSS_PERCENT = 2
KEY_EVERY = 2 * FPS
KEY_SCALE = 5  # a key frame is this many times a delta frame


def run_in_namespace():
    """Creates the namespace, reruns this script inside it, removes it."""
    name = f"ratebench{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, **{NAMESPACE_VARIABLE: name})
        return subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


class Shaper:
    """Loss and a rate limit on the datagrams each gateway sends, applied
    where they arrive (on the output hook a drop is a send error, not loss)."""

    def __init__(self, ports):
        self.ports = ports
        nft("add table inet ratebench\n"
            "add chain inet ratebench input { type filter hook input priority 0; policy accept; }\n")

    def limit(self):
        rules = ""
        for port in self.ports:
            # One limit statement per gateway: each has its own bucket.
            rules += (f"add rule inet ratebench input udp sport {port} numgen random mod 100 < {LOSS_PERCENT} drop\n"
                      f"add rule inet ratebench input udp sport {port} limit rate over {LIMIT_KBPS // 8} kbytes/second drop\n")
        nft(rules)

    def clear(self):
        nft("flush chain inet ratebench input\n")

    def close(self):
        nft("delete table inet ratebench\n")


class Encoder:
    """A host whose encoder follows the gateway's bitrate requests."""

    def __init__(self, adaptive, clock):
        self.adaptive = adaptive
        self.clock = clock
        self.rates = []  # (seconds since the schedule began, kbit/s) of every change
        self.requests = []  # (seconds, kbit/s) of every "bitrate" request
        self.key_requests = 0
        self.attached = threading.Event()

    def script(self, channel):
        channel.control(dict(READY, bitrate=START_KBPS, adaptiveBitrate=self.adaptive))
        self.attached.set()
        self.clock.started.wait()
        rate = START_KBPS
        self.rates.append((0.0, rate))
        seen = 0
        record_id = 1
        key_due = True
        start = time.monotonic()
        sent = 0
        while not self.clock.finished.is_set():
            records = channel.received()
            for record in records[seen:]:
                try:
                    value = json.loads(record)
                except ValueError:
                    continue
                if value.get("op") == "bitrate":
                    self.requests.append((self.clock.now(), value["bitrate"]))
                    rate = value["bitrate"]
                    channel.control({"type": "rate", "bitrate": rate, "width": READY["width"], "height": READY["height"]})
                    self.rates.append((self.clock.now(), rate))
                elif value.get("op") == "keyframe":
                    self.key_requests += 1
                    key_due = True
            seen = len(records)
            key = key_due or record_id % KEY_EVERY == 1
            key_due = False
            # Delta frames sized so a 2 s key-frame period averages to the rate.
            delta = int(rate * 1000 / 8 * KEY_EVERY / FPS / (KEY_EVERY - 1 + KEY_SCALE))
            payload = os.urandom(delta * KEY_SCALE if key else delta)
            channel.connection.sendall(framed(media_record(VIDEO, 1 if key else 0, record_id, time.time_ns() // 1000, payload)))
            record_id += 1
            sent += 1
            delay = start + sent / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        time.sleep(1)
        channel.connection.close()


class Schedule:
    def __init__(self):
        self.started = threading.Event()
        self.finished = threading.Event()
        self.t0 = None
        self.wall_t0 = None

    def begin(self):
        self.t0 = time.monotonic()
        self.wall_t0 = time.time() * 1000
        self.started.set()

    def now(self):
        return round(time.monotonic() - self.t0, 2)


def rate_at(changes, t):
    current = changes[0][1]
    for at, value in changes:
        if at > t:
            break
        current = value
    return current


def mean_rate(changes, start, end, step=0.1):
    points = [rate_at(changes, start + i * step) for i in range(int((end - start) / step))]
    return round(sum(points) / len(points)) if points else None


def received(video, wall_t0, start, end):
    """Mbit/s and decodable frames per second the browser got in [start, end)."""
    inside = [v for v in video if start <= (v["arrived"] - wall_t0) / 1000 < end]
    mbit = sum(v["length"] for v in inside) * 8 / 1e6 / (end - start)
    return round(mbit, 2), round(len(inside) / (end - start), 1)


def figures(encoder, result, schedule, phases):
    clean, limited, recovery = phases
    cut, restored, end = clean, clean + limited, clean + limited + recovery
    changes = encoder.rates
    first_decrease = next((t for t, r in changes if t >= cut and r < START_KBPS), None)
    early_decrease = next((t for t, r in changes if t < cut and r < START_KBPS), None)
    if rate_at(changes, restored) >= START_KBPS:
        back = restored
    else:
        back = next((t for t, r in changes if t > restored and r >= START_KBPS), None)
    video = result.get("video", [])
    transport = [json.loads(c["text"]) for c in result.get("control", []) if '"transport"' in c["text"]]
    resets = transport[-1]["videoResets"] if transport else None
    # The once-a-second statistics record shows how long the control stream
    # to the browser was held back behind video.
    stats_at = [c["at"] / 1000 for c in result.get("control", []) if '"transport"' in c["text"]]
    stats_gap = round(max((b - a for a, b in zip(stats_at, stats_at[1:])), default=0), 2)
    phase_window = lambda a, b: received(video, schedule.wall_t0, max(a, b - 10), b)  # noqa: E731
    ids = [v["id"] for v in video]
    gaps = sum(1 for a, b in zip(ids, ids[1:]) if b != a + 1)
    return {
        "adaptive": encoder.adaptive,
        "decrease_before_limit_s": early_decrease,
        "first_decrease_after_limit_s": round(first_decrease - cut, 2) if first_decrease is not None else None,
        "rate_at_end_of_limit_kbps": rate_at(changes, restored),
        "mean_rate_last_10s_of_limit_kbps": mean_rate(changes, max(cut, restored - 10), restored),
        "limit_kbps": LIMIT_KBPS,
        "lowest_rate_kbps": min(r for _, r in changes),
        "back_to_start_after_s": round(back - restored, 2) if back is not None else None,
        "rate_at_end_kbps": rate_at(changes, end),
        "bitrate_requests": len(encoder.requests),
        "key_frame_requests": encoder.key_requests,
        "browser_mbit_s_fps": {"clean": phase_window(0, cut), "limited": phase_window(cut, restored),
                               "recovered": phase_window(restored, end)},
        "browser_mbit_s_every_5s": [received(video, schedule.wall_t0, t, t + 5)[0] for t in range(0, end, 5)],
        "id_gaps_seen": gaps,
        "video_resets": resets,
        "longest_statistics_gap_s": stats_gap,
        "rate_changes": changes,
        "error": result.get("error"),
    }


def main():
    phases = tuple(int(a) for a in sys.argv[1:4]) if len(sys.argv) >= 4 else (20, 30, 60)
    load_before = os.getloadavg()
    schedule = Schedule()
    encoders = [Encoder(True, schedule), Encoder(False, schedule)]
    runs = []
    shaper = None
    try:
        for encoder in encoders:
            runs.append(Running(ScriptedHost(encoder.script)))
        shaper = Shaper([run.port for run in runs])
        results = [None, None]
        total = sum(phases)

        def probe(index):
            run = runs[index]
            results[index] = run.probe([{"url": f"{run.origin}/wt?ticket={TICKET}", "hashVideo": False, "waitFor": "closed",
                                         "feedbackEvery": 1000, "closeWithin": (total + 60) * 1000}])[0]

        probes = [threading.Thread(target=probe, args=(i,)) for i in range(2)]
        for thread in probes:
            thread.start()
        for encoder in encoders:
            if not encoder.attached.wait(120):
                raise SystemExit("a session did not attach")
        schedule.begin()
        time.sleep(phases[0])
        shaper.limit()
        time.sleep(phases[1])
        shaper.clear()
        time.sleep(phases[2])
        schedule.finished.set()
        for thread in probes:
            thread.join(180)
    finally:
        schedule.finished.set()
        if shaper:
            shaper.close()
        for run in runs:
            run.close()
    print(json.dumps({"phases_s": phases, "loss_percent": LOSS_PERCENT, "limit_kbps": LIMIT_KBPS,
                      "load_before": [round(v, 1) for v in load_before],
                      "load_after": [round(v, 1) for v in os.getloadavg()], "cpus": os.cpu_count()}), flush=True)
    raw = os.environ.get("GATEWAY_RATE_BENCH_RAW")
    if raw:
        with open(raw, "w") as out:
            json.dump({"t0": schedule.wall_t0, "results": results, "rates": [e.rates for e in encoders]}, out)
    for encoder, result in zip(encoders, results):
        print(json.dumps(figures(encoder, result or {}, schedule, phases)), flush=True)


if __name__ == "__main__":
    if os.environ.get(NAMESPACE_VARIABLE):
        main()
    else:
        sys.exit(run_in_namespace())
