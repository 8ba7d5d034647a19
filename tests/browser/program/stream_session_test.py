"""The stream session on "/wt": admission statuses over TCP by curl, then
Chromium through WebTransport against a scripted host: video byte-exact and
in order from a key frame, an id gap answered with key-frame requests, audio
fragments that rebuild after any three losses of a group, control messages
both ways, a host error ending the session, browser input that ends it, and
thousands of streams beyond the control stream, refused and forgotten without
holding the session's stream tables or its flow-control window."""

import base64
import hashlib
import itertools
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gateway_harness import Gateway, Workspace, certificate_pem, free_port, key_pem, make_certificate, manual_arguments, spki_hash
from scripted_stream_host import AUDIO, VIDEO, ScriptedHost, media_record, parse_fragment, rebuild_group

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe", "stream_probe.cjs")
TICKET = "0123456789abcdef" * 4
READY = {"type": "ready", "protocol": 1, "width": 1920, "height": 1080, "fps": 60, "bitrate": 20000, "codec": "h264",
         "adaptiveBitrate": True, "audio": True}


SECURITY_HEADERS = {
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": "default-src 'self'; script-src 'self'; worker-src 'self'; connect-src 'self'; "
                               "style-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'",
    "permissions-policy": "gamepad=(self), fullscreen=(self), clipboard-read=(self)",
}


def curl_status(port, ticket, origin):
    done = subprocess.run(["curl", "-sk", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "-H", f"Origin: {origin}",
                           f"https://127.0.0.1:{port}/wt?ticket={ticket}"], capture_output=True, text=True, timeout=60)
    body, _, status = done.stdout.rpartition("\n")
    return int(status or 0), body.strip()


def api_cancel(running):
    done = subprocess.run(["curl", "-sk", "--max-time", "30", "-H", f"Origin: {running.origin}", "-H", "Content-Type: application/json",
                           "--data", json.dumps({"op": "cancel", "ticket": TICKET}), f"{running.origin}/api"],
                          capture_output=True, text=True, timeout=60)
    return json.loads(done.stdout or "null")


class Running:
    """A gateway on a fresh port in manual mode against the host."""

    def __init__(self, host, env=None):
        self.workspace = Workspace()
        self.certificate, key = make_certificate()
        cert = self.workspace.write("cert.pem", certificate_pem(self.certificate))
        keyfile = self.workspace.write("key.pem", key_pem(key))
        self.port = free_port()
        self.origin = f"https://127.0.0.1:{self.port}"
        self.host = host
        self.gateway = Gateway(manual_arguments(self.port, host, cert, keyfile), env=env)
        if not self.gateway.wait_for_line("(HTTPS + HTTP/3)"):
            self.close()
            raise AssertionError("\n".join(self.gateway.log()))

    def probe(self, sessions):
        job = {"port": self.port, "spki": spki_hash(self.certificate), "sessions": sessions,
               "userData": tempfile.mkdtemp(prefix="stream-probe-", dir=self.workspace.path)}
        env = dict(os.environ)
        done = subprocess.run(["node", PROBE, json.dumps(job)], capture_output=True, text=True, timeout=400, env=env)
        lines = [line for line in done.stdout.splitlines() if line.startswith("[")]
        if not lines:
            raise AssertionError(done.stderr[-3000:] + "\n".join(self.gateway.log()))
        return json.loads(lines[-1])

    def close(self):
        self.gateway.stop()
        self.host.close()
        self.workspace.close()


class StreamAdmission(unittest.TestCase):
    def test_admission_statuses(self):
        host = ScriptedHost(attach_reply={"ok": False})
        running = Running(host)
        try:
            port, origin = running.port, running.origin
            self.assertEqual(curl_status(port, TICKET, "https://elsewhere.example"), (403, "Origin rejected"))
            self.assertEqual(curl_status(port, TICKET[:63], origin), (401, "Invalid ticket"))
            self.assertEqual(curl_status(port, TICKET.upper(), origin), (401, "Invalid ticket"))
            self.assertEqual(host.records_of("attach"), [], "refused before any bridge connection")

            self.assertEqual(curl_status(port, TICKET, origin), (401, "Ticket expired or consumed"))
            self.assertEqual(curl_status(port, TICKET, origin), (401, "Ticket expired or consumed"),
                             "the slot came back after the refusal")
            self.assertEqual([record["ticket"] for record in host.records_of("attach")], [TICKET, TICKET])

            # A session in progress (its attach held by the host) turns the next one away.
            host.attach_reply, host.attach_delay = {"ok": True}, 2  # within the 3 s deadline
            first = {}
            thread = threading.Thread(target=lambda: first.update(result=curl_status(port, TICKET, origin)))
            thread.start()
            self.assertTrue(wait(lambda: len(host.records_of("attach")) == 3))
            self.assertEqual(curl_status(port, "f" * 64, origin), (409, "Host busy"))
            thread.join()
            self.assertEqual(len(host.records_of("attach")), 3, "the busy request never reached the host")
            # Over TCP the attached request cannot be upgraded.
            self.assertEqual(first["result"][0], 400)
            host.attach_delay = 0
            self.assertEqual(curl_status(port, TICKET, origin)[0], 400, "admitted again after the session ended")

            host.close()
            self.assertEqual(curl_status(port, TICKET, origin), (503, "Host unavailable"))
        finally:
            running.close()


class StreamUpgrade(unittest.TestCase):
    """The WebTransport upgrade over HTTP/3 is a reply like every other: it
    carries the five security headers."""

    def test_the_upgrade_reply_carries_the_security_headers(self):
        def script(channel):
            channel.control(READY)
            channel.closed.wait(30)

        host = ScriptedHost(script)
        running = Running(host)
        try:
            done = subprocess.run([os.environ["H3_CONNECT_PROBE"], str(running.port), "CONNECT", f"/wt?ticket={TICKET}",
                                   "webtransport", running.origin], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr + "\n".join(running.gateway.log()))
            reply = json.loads(done.stdout)
            self.assertEqual(reply[":status"], "200", reply)
            self.assertEqual({name: reply.get(name) for name in SECURITY_HEADERS}, SECURITY_HEADERS)
        finally:
            running.close()


def wait(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def audio_payload(size, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(size))


def video_payload(size, seed):
    return hashlib.sha256(bytes([seed])).digest() * (size // 32) + bytes(size % 32)


def streaming_script(channel):
    """Small video records at about 30 a second and a pong for every ping,
    until the browser's "stop" ends the session channel."""
    channel.control(READY)
    answered, record_id = 0, 1
    while not channel.closed.is_set() and not channel.ops("stop"):
        pings = channel.ops("ping")
        for ping in pings[answered:]:
            channel.control({"type": "pong", "sent": ping.get("sent")})
        answered = len(pings)
        try:
            channel.send(VIDEO, 1 if record_id % 60 == 1 else 0, record_id, video_payload(2000, record_id % 250))
        except OSError:
            return
        record_id += 1
        time.sleep(0.03)
    channel.connection.shutdown(socket.SHUT_RDWR)


TABLES = "WebTransport stream tables at session end: "


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node"), "Chromium or Node is not installed")
class StreamWithChromium(unittest.TestCase):
    def test_media_control_and_a_host_error(self):
        sent_video = {}
        sent_audio = {}
        audio_sizes = [100, 960, 961, 4000, 8000]
        buttons = '{"op":"buttons","seq":1,"keys":[65],"mouse":1,"pads":[]}'
        motion = '{"op":"motion","seq":1,"x":5,"y":-3,"wheel":0}'
        marks = {}

        def script(channel):
            ready = json.dumps(READY, separators=(",", ":")).encode()
            channel.send(3, 0, 0, ready)
            marks["ready"] = ready

            def video(record_id, key, size):
                payload = video_payload(size, record_id)
                sent_video[record_id] = media_record(VIDEO, 1 if key else 0, record_id, record_id * 16666, payload)
                channel.send(VIDEO, 1 if key else 0, record_id, payload, record_id * 16666)

            video(1, True, 300000)
            for record_id in (2, 3, 4):
                video(record_id, False, 20000)
            for number, size in enumerate(audio_sizes, start=1):
                sent_audio[number] = audio_payload(size, number)
                channel.send(AUDIO, 1, number, sent_audio[number], number * 5000)
                time.sleep(0.005)
            # The gap below empties the gateway's queue: frames 2-4 must have
            # reached the browser first, which says so once it has frame 4.
            channel.wait_for(lambda c: any(p.get("sent") == 3 for p in c.ops("ping")))
            pong = b'{"type":"pong","sent":1}'
            channel.send(3, 0, 0, pong)
            marks["pong"] = pong
            video(6, False, 1000)  # a gap: dropped until the next key frame
            video(7, False, 1000)
            channel.wait_for(lambda c: len(c.ops("keyframe")) >= 2, timeout=20)
            video(10, True, 3000000)  # more than the stream writer keeps unacknowledged
            video(11, False, 3000)
            video(12, False, 3000)
            # The browser has frame 12 before the error ends the session.
            channel.wait_for(lambda c: c.ops("buttons") and c.ops("motion") and any(p.get("sent") == 4 for p in c.ops("ping")),
                             timeout=30)
            time.sleep(1.2)  # at least one statistics record on the way
            # While the session runs: a second "/wt" is turned away before the
            # host, and a "cancel" of its ticket is not reported as released.
            marks["busy"] = curl_status(running.port, "e" * 64, running.origin)
            marks["cancel"] = api_cancel(running)
            channel.control({"type": "error", "error": "Host capture/encoder is unavailable"})
            marks["error"] = time.monotonic()

        host = ScriptedHost(script)
        host.answer = lambda record: {"ok": True, "released": True} if record.get("op") == "cancel" else {"ok": False}
        running = Running(host)
        try:
            results = running.probe([{"url": f"{running.origin}/wt?ticket={TICKET}", "waitFor": "error",
                                       "controlAfterReady": [buttons, '{"op":"ping","sent":2}'],
                                       "controlAfterVideo": {4: '{"op":"ping","sent":3}', 12: '{"op":"ping","sent":4}'},
                                       "datagramsAfterReady": [motion]}])
            self.assertEqual(host.script_errors, [])
            result = results[0]
            self.assertNotIn("error", result, result)
            log = "\n".join(running.gateway.log())

            # Video: byte-exact and in order, the gap's frames never sent.
            self.assertEqual([v["id"] for v in result["video"]], [1, 2, 3, 4, 10, 11, 12], log)
            for v in result["video"]:
                self.assertEqual(v["sha256"], hashlib.sha256(sent_video[v["id"]]).hexdigest(), v["id"])
            channel = host.channels[0]
            requests = [(at, record) for at, record in channel.records if b'"keyframe"' in record]
            self.assertGreaterEqual(len(requests), 2)
            self.assertTrue(all(record == b'{"op":"keyframe"}' for _, record in requests))
            # One request per 250 ms: counted over the whole span, since a busy
            # machine can delay one arrival and bring it close to the next.
            span = requests[-1][0] - requests[0][0]
            self.assertLessEqual(len(requests) - 1, span / 0.25 + 1, "one request per 250 ms")

            # Browser input reaches the host unchanged.
            received = channel.received()
            self.assertIn(buttons.encode(), received)
            self.assertIn(motion.encode(), received)
            self.assertIn(b'{"op":"ping","sent":1}', received)

            # Host control reaches the browser without its header.
            texts = [c["text"] for c in result["control"]]
            self.assertIn(marks["ready"].decode(), texts)
            self.assertIn(marks["pong"].decode(), texts)
            transport = [json.loads(t) for t in texts if '"transport"' in t]
            self.assertTrue(transport)
            self.assertEqual(list(transport[-1]), ["type", "bitrate", "requestedBitrate", "adaptiveBitrate", "encodedBitrate",
                                                   "videoDropped", "videoResets", "pendingVideo", "audioDropped"])
            self.assertEqual(transport[-1]["requestedBitrate"], 20000)

            # The host's error ends the session 2 s later.
            self.assertTrue(result["closed"])
            events = {e["name"]: e["at"] for e in result["events"]}
            # The browser may see the error late on a busy machine; the host's
            # own clock below holds the 2 s.
            self.assertGreaterEqual(events["closed"] - events["error"], 1000)
            self.assertTrue(channel.closed.wait(10))
            self.assertGreaterEqual(channel.closed_at - marks["error"], 1.9)

            self.check_audio(result["datagrams"], sent_audio)

            self.assertEqual(marks["busy"], (409, "Host busy"))
            self.assertEqual(len(host.records_of("attach")), 1)
            self.assertEqual(marks["cancel"], {"ok": True, "released": False})
            self.assertTrue(wait(lambda: api_cancel(running) == {"ok": True, "released": True}),
                            "the ticket is no longer active once the session ended")
        finally:
            running.close()

    def check_audio(self, datagrams, sent_audio):
        by_id = {}
        for text in datagrams:
            fragment = parse_fragment(base64.b64decode(text))
            by_id.setdefault(fragment["id"], []).append(fragment)
        self.assertEqual(sorted(by_id), sorted(sent_audio))
        for record_id, payload in sent_audio.items():
            fragments = by_id[record_id]
            count = -(-len(payload) // 960)
            groups = -(-count // 8)
            self.assertEqual(len(fragments), count + 3 * groups, record_id)
            data = sorted((f for f in fragments if not f["flags"] & 2), key=lambda f: f["index"])
            self.assertEqual(b"".join(f["body"] for f in data), payload)
            for f in fragments:
                self.assertEqual((f["magic"], f["version"], f["kind"], f["group"], f["count"], f["fragment_size"]),
                                 (b"QL", 1, AUDIO, 8, count, 960))
        # Every way of losing three of the first full group's eleven datagrams.
        payload = sent_audio[5]
        fragments = by_id[5]
        group = [f for f in fragments if f["index"] < 8]
        sizes = {i: min(960, len(payload) - i * 960) for i in range(8)}
        for lost in itertools.combinations(range(len(group)), 3):
            kept = [f for n, f in enumerate(group) if n not in lost]
            data = {f["index"]: f["body"] for f in kept if not f["flags"] & 2}
            parity = [(f["flags"] >> 2, f["body"]) for f in kept if f["flags"] & 2]
            rebuilt = rebuild_group(data, parity, sizes)
            self.assertIsNotNone(rebuilt, lost)
            data.update(rebuilt)
            self.assertEqual(b"".join(data[i] for i in range(8)), payload[:8 * 960], lost)

    def streams_beyond_the_control_stream(self, cycles):
        """A session without extra streams, then one with the cycles; the
        results and the gateway's stream tables at each session's end."""
        host = ScriptedHost(streaming_script)
        running = Running(host, env={"QUILLMERE_BROWSER_LOG_STREAM_TABLES": "1"})
        try:
            plain = {"url": f"{running.origin}/wt?ticket={TICKET}", "hashVideo": False, "pingAfter": 99,
                     "controlAtEnd": ['{"op":"stop"}'], "waitFor": "closed", "closeWithin": 30000}
            results = running.probe([plain, dict(plain, streamCycles=cycles)])
            self.assertEqual(host.script_errors, [])
            log = running.gateway.log
            self.assertTrue(wait(lambda: sum(TABLES in line for line in log()) == 2), "\n".join(log()))
            tables = [line.split(TABLES, 1)[1] for line in log() if TABLES in line]
            for result in results:
                self.assertNotIn("error", result, result)
                self.assertTrue(result["pongAfter"], (result.get("cycles"), result["control"][-3:]))
                self.assertGreaterEqual(result["videoAfter"], 5, result.get("cycles"))
                self.assertTrue(result["closed"])
            return results[1]["cycles"], tables
        finally:
            running.close()

    def test_streams_beyond_the_control_stream_are_refused_and_forgotten(self):
        cycles, tables = self.streams_beyond_the_control_stream({"count": 5000})
        self.assertEqual((cycles["done"], cycles.get("failure")), (5000, None), cycles)
        self.assertEqual(tables[1], tables[0], "the cycles left nothing behind")
        self.assertEqual(cycles["codes"], [1, 1, 1], "each is refused with the surplus-stream code")

    def test_bytes_on_refused_streams_do_not_stall_the_control_stream(self):
        # 3000 × 64 KiB is twelve times the connection's flow-control window.
        cycles, _ = self.streams_beyond_the_control_stream({"count": 3000, "bytes": 65536})
        self.assertEqual((cycles["done"], cycles.get("failure")), (3000, None), cycles)

    def test_browser_input_that_ends_the_session_and_a_stalled_reader(self):
        def script(channel):
            channel.control(READY)
            if len(host.channels) < 5:
                channel.closed.wait(60)
                return
            # The stalled reader: large frames, a key frame whenever the
            # gateway asks, until the gateway gives up.
            record_id, asked = 1, 0
            while not channel.closed.is_set() and record_id < 2000:
                requests = len(channel.ops("keyframe"))
                key = record_id == 1 or requests > asked
                asked = requests
                try:
                    channel.send(VIDEO, 1 if key else 0, record_id, video_payload(400000, record_id % 250))
                except OSError:
                    return
                record_id += 1
                time.sleep(0.016)

        # A motion datagram at the size limit is forwarded; one byte more ends the session.
        largest_motion = '{"op":"motion","seq":1,"x":0,"y":0,"wheel":0}'.ljust(1200)
        host = ScriptedHost(script)
        running = Running(host)
        try:
            url = f"{running.origin}/wt?ticket={TICKET}"
            results = running.probe([
                {"url": url, "datagramsAfterReady": [largest_motion, '{"op":"buttons","seq":1,"keys":[],"mouse":0,"pads":[]}']},
                {"url": url, "controlAfterReady": ['{"op":"motion","seq":1,"x":0,"y":0,"wheel":0}']},
                {"url": url, "datagramsAfterReady": [largest_motion + " "]},
                # The host reads "op" exactly, and so does the gateway.
                {"url": url, "controlAfterReady": ['{"Op":"ping","sent":7}']},
                {"url": url, "readVideo": False, "waitFor": "resets", "closeWithin": 30000},
            ])
            log = "\n".join(running.gateway.log())
            for number, result in enumerate(results):
                self.assertNotIn("error", result, (number, result))
                self.assertTrue(result["closed"], (number, log, result["control"][-3:], result["events"]))
                self.assertTrue(host.channels[number].closed.wait(10), number)
            self.assertFalse(any(b'"buttons"' in record for record in host.channels[0].received()),
                             "a buttons datagram is not forwarded")
            self.assertFalse(any(b'"motion"' in record for record in host.channels[1].received()),
                             "a control motion is not forwarded")
            self.assertGreaterEqual(results[2]["maxDatagramSize"], 1201, "the browser can send the oversized datagram")
            self.assertIn(largest_motion.encode(), host.channels[0].received(), "a 1200-byte motion is forwarded")
            self.assertFalse(any(b'"motion"' in record for record in host.channels[2].received()),
                             "a 1201-byte motion is not forwarded")
            refusals = [[json.loads(c["text"]) for c in result["control"] if '"error"' in c["text"]] for result in results[1:4:2]]
            self.assertEqual(refusals, [[{"type": "error", "error": "Unsupported browser control operation"}],
                                        [{"type": "error", "error": 'Browser control record has no "op"'}]])
            self.assertFalse(any(b'"Op"' in record for record in host.channels[3].received()), "refused before the host")
            resets = [json.loads(c["text"])["videoResets"] for c in results[4]["control"] if '"transport"' in c["text"]]
            self.assertTrue(resets and max(resets) > 0, results[4]["control"][-3:])
            self.assertIn("Browser video send failed (key=", log)
        finally:
            running.close()


if __name__ == "__main__":
    unittest.main()
