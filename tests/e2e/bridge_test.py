"""The host program itself with browser hosting on, and the test as its gateway.

The host (VELTRANE_HOST) runs under a private Xvfb, whose root is one known
colour, and pulseaudio, with a users database the test writes. Its gateway
program is bridge_gateway.py, which reports the command line and environment
it was started with and then idles: the test speaks the bridge itself
(bridge_client.py), signs in, takes a ticket, attaches and reads real H.264
video and Opus audio off the session channel, and relays file transfers and
clipboard envelopes to the host's own services.

`BridgeHost` (the host with its users database) also serves
browser_gateway_test.py, where the real gateway program plays its part.
"""

import hashlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bridge_client as bridge  # noqa: E402
import input_client as client_input  # noqa: E402
from host_process import running  # noqa: E402
from host_session import HostSession  # noqa: E402
from clipboard_client import GESTURE_CTRL_V, STATUS_READY, ClipboardSession  # noqa: E402
from pairing_test import console_pin_pairing  # noqa: E402
from media_decoding import OpusDecoder, decode_picture, mean_colour  # noqa: E402
from users_database import write_users_database  # noqa: E402

GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge_gateway.py")
DESKTOP_COLOUR = (0x30, 0x90, 0xC0)
COLOUR_TOLERANCE = 12
PASSWORD = "correct horse battery"
KEYBOARD = "Keyboard passthrough"
MOUSE = "Mouse passthrough"
VK_A = 0x41


class BridgeHost(HostSession):
    """A host with browser hosting on and two accounts, alice and bob, in its users database."""
    desktop_colour = "#%02X%02X%02X" % DESKTOP_COLOUR

    def setUp(self):
        super().setUp()
        self.database = os.path.join(self.root, "users.db")
        write_users_database(self.database, ("alice", "bob"), PASSWORD)

    def host_settings(self, *settings):
        """The host's settings for browser hosting with the users database, and `settings`."""
        return ["auth_method=both", "auth_db_path=" + self.database, "browser_enable=true", *settings]


class BrowserBridge(BridgeHost):
    def setUp(self):
        super().setUp()
        self.gateway_dir = os.path.join(self.root, "gateway")
        os.makedirs(self.gateway_dir)
        self.key_file = os.path.join(self.root, "key.pem")
        self.cert_file = os.path.join(self.root, "cert.pem")
        self.browser_port = 40000 + os.getpid() % 20000

    def manual_https(self):
        return ["browser_tls_mode=manual", "browser_origin=https://browser.test:8443", "browser_tls_cert=" + self.cert_file,
                "browser_tls_key=" + self.key_file]

    def start_bridge_host(self, environment=None, https=None, settings=()):
        facts_path = os.path.join(self.gateway_dir, "gateway.json")
        # A randomly chosen base port can be taken by someone else between
        # the check and the host's bind; the host then ends with status 1.
        for attempt in range(3):
            if os.path.exists(facts_path):
                os.remove(facts_path)
            try:
                self.start_listening_host(environment, [*(self.manual_https() if https is None else https), *settings])
                break
            except RuntimeError as error:
                if "host exited with 1" not in str(error) or attempt == 2:
                    raise
        deadline = time.monotonic() + 30
        while not os.path.exists(facts_path):
            self.assertLess(time.monotonic(), deadline, self.host.output)
            time.sleep(0.05)
        with open(facts_path, encoding="utf-8") as facts:
            self.gateway = json.load(facts)
        self.bridge_port = int(self.gateway["argv"][0].rsplit(":", 1)[1])
        self.instance = self.gateway["argv"][1].split("=", 1)[1]

    def start_listening_host(self, environment, https):
        self.start_host(*self.host_settings(*https, "browser_port=%d" % self.browser_port, "browser_executable=" + GATEWAY),
                        environment=dict({"BRIDGE_E2E_DIR": self.gateway_dir}, **(environment or {})))

    def exchange(self, request):
        return bridge.exchange(self.bridge_port, request)

    def sign_in(self, name="alice", password=PASSWORD):
        return bridge.sign_in(self.bridge_port, name, password)

    def assert_colour(self, access_unit):
        picture = decode_picture(access_unit)
        self.assertEqual(picture.shape, (720, 1280, 3))
        colour = mean_colour(picture)
        self.assertTrue(all(abs(seen - wanted) < COLOUR_TOLERANCE for seen, wanted in zip(colour, DESKTOP_COLOUR)),
                        "mean colour %s" % (colour,))

    def test_gateway_command_line_and_sign_in(self):
        self.start_bridge_host()
        argv = self.gateway["argv"]
        self.assertRegex(argv[0], r"^--bridge=127\.0\.0\.1:\d+$")
        self.assertRegex(argv[1], r"^--instance=[0-9a-f]{64}$")
        self.assertEqual(argv[2:], ["--listen=:%d" % self.browser_port, "--origin=https://browser.test:8443",
                                    "--cert=" + self.cert_file, "--key=" + self.key_file])
        # The status credential travels only in the environment.
        self.assertRegex(self.gateway["token"], r"^[0-9a-f]{64}$")
        self.assertNotIn(self.gateway["token"], " ".join(argv))
        self.assertEqual(self.exchange({"op": "health"}), {"ok": True, "instance": self.instance})

        self.assertEqual(self.sign_in(password="wrong")["code"], 401)
        # The whole password counts: not only what comes before a NUL.
        self.assertEqual(self.sign_in(password=PASSWORD + "\u0000tail").get("code"), 401)
        time.sleep(1.1)  # past alice's own spacing, and the second of that check
        # Sign-ins are spaced per account, so another account right behind is
        # not held back; only a third password check within one second is.
        attempts = []
        for name in ("alice", "bob", "carol"):
            attempts.append(bridge.BridgeConnection(self.bridge_port))
            self.addCleanup(attempts[-1].close)
            attempts[-1].send({"op": "login", "username": name, "password": PASSWORD})
        first, second, third = (attempt.receive() for attempt in attempts)
        self.assertEqual((first["ok"], second["ok"]), (True, True), (first, second))
        self.assertEqual(third, {"ok": False, "error": "Please wait before signing in again", "code": 429})
        self.assertEqual([app["name"] for app in first["apps"]], ["Desktop"])

    def test_connections_that_are_not_the_gateways(self):
        self.start_bridge_host()
        # Ten connections that never send anything do not hold up a health check.
        silent = [socket.create_connection(("127.0.0.1", self.bridge_port)) for _ in range(10)]
        for connection in silent:
            self.addCleanup(connection.close)
        started = time.monotonic()
        self.assertEqual(self.exchange({"op": "health"}), {"ok": True, "instance": self.instance})
        self.assertLess(time.monotonic() - started, 5)

        # Another user's connection is closed unread.
        if os.getuid() != 0:
            self.skipTest("needs root to connect as another user")
        script = ("import socket, struct, sys\n"
                  "s = socket.create_connection(('127.0.0.1', %d), timeout=20)\n"
                  "s.sendall(struct.pack('>I', 15) + b'{\"op\":\"health\"}')\n"
                  "try:\n"
                  "    print('reply' if s.recv(64) else 'closed')\n"
                  "except ConnectionResetError:\n"
                  "    print('closed')\n" % self.bridge_port)
        other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                script], capture_output=True, text=True, timeout=60)
        self.assertEqual(other.stdout.strip(), "closed", other.stderr)
        self.host.wait_for("closed a connection from a process of another user", timeout=20)

    def test_automatic_https_arguments_and_a_gateway_that_exits(self):
        self.start_bridge_host(https=["browser_tls_mode=automatic", "browser_https_agree_tos=true"])
        # Settings the operator left unset are passed as empty values, not left out.
        state = os.path.join(self.root, "config", "veltrane", "browser-https")
        self.assertEqual(self.gateway["argv"][2:], ["--listen=:%d" % self.browser_port, "--auto-https", "--agree-tos",
                                                    "--https-state=" + state, "--public-ip=", "--acme-email="])
        self.assertEqual(self.exchange({"op": "health"}), {"ok": True, "instance": self.instance})

        # A gateway that exits is not replaced, and the bridge answers nobody after it.
        os.kill(self.gateway["pid"], signal.SIGKILL)
        self.host.wait_for("Browser transport helper exited; native streaming remains available", timeout=30)
        self.assertIsNone(bridge.exchange(self.bridge_port, {"op": "health"}, timeout=3))
        self.assertEqual(self.client.get("/serverinfo").status, 200)

    def test_transfers_through_the_bridge(self):
        uploads = os.path.join(self.root, "uploads")
        os.makedirs(uploads)
        self.start_bridge_host(settings=["file_transfer_enable=true", "file_transfer_dir=" + uploads])
        status = {"op": "files", "action": "status", "id": "c" * 32, "offset": 0}
        self.assertEqual(self.exchange(dict(status, token="nobody")), {"ok": False, "code": 401, "error": "Sign in again"})
        token = self.sign_in()["token"]
        for bad in ({"offset": -1}, {"id": "C" * 32}, {"action": "rename"}, {"action": "create", "payload": {"path": "x"}}):
            self.assertEqual(self.exchange(dict(status, token=token, **bad)),
                             {"ok": False, "code": 400, "error": "Invalid transfer request"}, bad)

        # A whole upload through the host's transfer service, in two chunks.
        content = os.urandom(3000)
        digest = hashlib.sha256(content).hexdigest()
        created = self.exchange({"op": "files", "token": token, "action": "create", "offset": 0,
                                 "payload": {"request_id": "r1", "name": "notes.bin", "bytes": len(content),
                                             "sha256": digest}})
        self.assertEqual((created["ok"], created["code"]), (True, 200), created)
        upload = created["result"]["id"]
        for offset in (0, 2000):
            chunk = self.exchange({"op": "files", "token": token, "action": "chunk", "id": upload, "offset": offset,
                                   "data": content[offset:offset + 2000].hex()})
            self.assertEqual(chunk["code"], 200, chunk)
        # Another account's browser cannot see it.
        other = self.sign_in("bob")["token"]
        self.assertEqual(self.exchange(dict(status, token=other, id=upload))["code"], 404)
        completed = self.exchange({"op": "files", "token": token, "action": "complete", "id": upload, "offset": 0})
        self.assertEqual(completed["code"], 200, completed)
        with open(os.path.join(uploads, "notes.bin"), "rb") as saved:
            self.assertEqual(saved.read(), content)

    def test_health_checks_are_answered_while_file_chunks_arrive(self):
        # The gateway checks the host once a second, gives each check a
        # second and stops itself after three misses in a row. Chunks are
        # megabytes of JSON, which the host must not parse on the loop that
        # answers those checks.
        uploads = os.path.join(self.root, "uploads")
        os.makedirs(uploads)
        self.start_bridge_host(settings=["file_transfer_enable=true", "file_transfer_dir=" + uploads])
        token = self.sign_in()["token"]
        chunk = bridge.encode_record({"op": "files", "token": token, "action": "chunk", "id": "d" * 32, "offset": 0,
                                      "data": os.urandom(1 << 20).hex()})
        stop = threading.Event()
        replies = []

        def send_chunks():
            while not stop.is_set():
                connection = bridge.BridgeConnection(self.bridge_port, timeout=300)
                try:
                    connection.sock.sendall(chunk)
                    replies.append(connection.receive())
                finally:
                    connection.close()

        senders = [threading.Thread(target=send_chunks) for _ in range(8)]
        for sender in senders:
            sender.start()
        answered = []
        try:
            while len(replies) < 40:
                reply = bridge.exchange(self.bridge_port, {"op": "health"}, timeout=1)
                answered.append(bool(reply and reply.get("ok")))
        except OSError:
            answered.append(False)
        finally:
            stop.set()
            for sender in senders:
                sender.join()
        runs_of_misses = "".join("x" if not ok else "." for ok in answered)
        self.assertNotIn("xxx", runs_of_misses, "health checks (x: missed): " + runs_of_misses)
        # The chunks were relayed (the transfer service knows no such upload)
        # or, with every parsing place taken, refused as busy.
        codes = [reply["code"] for reply in replies]
        self.assertIn(404, codes)
        self.assertLessEqual(set(codes), {404, 429}, replies[:3])

    def test_browser_stream(self):
        self.start_bridge_host()
        signin = self.sign_in()
        self.assertTrue(signin["ok"], signin)
        app = int(signin["apps"][0]["id"])
        started = self.exchange({"op": "start", "token": signin["token"], "app": app, "width": 1280, "height": 720,
                                 "fps": 30, "bitrate": 6000})
        self.assertTrue(started["ok"], started)
        channel = bridge.SessionChannel(self.bridge_port, started["ticket"])
        self.addCleanup(channel.close)
        self.assertEqual(channel.attach_reply, {"ok": True})
        ready = channel.next_control(timeout=60)
        self.assertEqual(ready and ready["type"], "ready", (ready, self.host.output))
        self.assertEqual((ready["width"], ready["height"], ready["codec"], ready["sampleRate"], ready["channels"]),
                         (1280, 720, "h264", 48000, 2))

        first = channel.next(lambda r: r.kind == bridge.VIDEO, timeout=60)
        self.assertIsNotNone(first, self.host.output)
        self.assertTrue(first.key_frame)
        self.assert_colour(first.payload)
        # Every video record after a gap in the frame indices is a key frame.
        previous = first
        for _ in range(20):
            record = channel.next(lambda r: r.kind == bridge.VIDEO, timeout=20)
            self.assertIsNotNone(record, self.host.output)
            if record.id != previous.id + 1:
                self.assertTrue(record.key_frame, (previous, record))
            previous = record

        self.assertEqual((ready["audio"], ready["audioSource"] != "disabled"), (True, True), ready)
        audio = [channel.next(lambda r: r.kind == bridge.AUDIO, timeout=20) for _ in range(5)]
        self.assertNotIn(None, audio, self.host.output)
        self.assertEqual([r.id for r in audio], [1, 2, 3, 4, 5])
        decoder = OpusDecoder(48000, 2)
        self.addCleanup(decoder.close)
        for record in audio:
            self.assertTrue(record.key_frame)
            self.assertGreater(record.time, 0)
            self.assertEqual(decoder.decode(record.payload), 48000 * ready["audioDuration"] // 1000000)

        channel.send({"op": "ping", "sent": 12.5})
        self.assertEqual(channel.next_control(), {"type": "pong", "sent": 12.5})
        channel.send({"op": "keyframe"})
        self.assertIsNotNone(channel.next(lambda r: r.kind == bridge.VIDEO and r.key_frame and r.id > previous.id))

        channel.send({"op": "stop"})
        self.assertTrue(channel.wait_closed(), self.host.output)
        self.assertEqual([r.control() for r in channel.all(bridge.CONTROL) if r.control()["type"] == "error"], [])

    def test_browser_input_reaches_the_devices(self):
        devices = client_input.DeviceRecord(os.path.join(self.root, "devices.log"))
        self.start_bridge_host({"VELTRANE_TEST_VINPUT_RECORD": devices.path})
        channel = self.attach(self.sign_in())
        self.keep_alive(channel)
        idle_pads = [{"connected": False, "buttons": 0}] * 4
        still_pads = [[0] * 6] * 4
        channel.send({"op": "buttons", "seq": 1, "keys": [VK_A], "mouse": 0, "pads": idle_pads})
        # The first motion only sets where the browser's totals start.
        channel.send({"op": "motion", "seq": 1, "x": 100, "y": 100, "wheel": 0, "pads": still_pads})
        channel.send({"op": "motion", "seq": 2, "x": 130, "y": 80, "wheel": 0, "pads": still_pads})

        def key_a(record):
            return [e[2] for e in record.events(KEYBOARD) if e[:2] == ("EV_KEY", "KEY_A")]

        def moved(record, axis):
            return sum(value for kind, code, value in record.events(MOUSE) if (kind, code) == ("EV_REL", axis))

        self.assertTrue(devices.wait_for(lambda r: moved(r, "REL_X") == 30 and moved(r, "REL_Y") == -20),
                        self.host.output)
        # Nobody lets go of the key: the host does once input stops for 500 ms.
        self.assertTrue(devices.wait_for(lambda r: key_a(r)[-2:] == [1, 0]), (key_a(devices), self.host.output))

    def test_browser_clipboard_reaches_the_desktop(self):
        self.start_bridge_host()
        channel = self.attach(self.sign_in())
        self.keep_alive(channel)
        ready = channel.ready
        self.assertEqual(ready["clipboardProtocol"], 1, ready)
        self.assertRegex(ready["clipboardSession"] + ready["clipboardKey"], r"^[0-9a-f]{64}$")
        session = ClipboardSession(bytes.fromhex(ready["clipboardKey"]), bytes.fromhex(ready["clipboardSession"]))

        def paste(ticket, sequence, text):
            return self.exchange({"op": "clipboard", "ticket": ticket, "data": session.seal_request(sequence, text).hex()})

        text = "vom Browser\tins Desktop → 😀\n".encode()
        reply = paste(channel.ticket, 1, text)
        self.assertTrue(reply["ok"], (reply, self.host.output))
        self.assertRegex(reply["receipt"], r"^[0-9A-F]{116}$")
        self.assertEqual(session.open_receipt(bytes.fromhex(reply["receipt"])), (1, STATUS_READY, GESTURE_CTRL_V))
        shown = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=dict(os.environ, **self.desktop.environment),
                               capture_output=True, timeout=60)
        self.assertEqual(shown.stdout, text, shown.stderr)

        self.assertEqual(paste("0" * 64, 2, b"other"), {"ok": False, "code": 403})
        # The session's clipboard goes with it.
        channel.send({"op": "stop"})
        self.assertTrue(channel.wait_closed(), self.host.output)
        self.assertEqual(paste(channel.ticket, 2, b"late"), {"ok": False, "code": 403})

    def native_launch(self):
        apps = {app.findtext("AppTitle"): app.findtext("ID") for app in self.client.app_list().findall("App")}
        query = {"appid": apps["Desktop"], "rikey": "00" * 16, "rikeyid": "1", "mode": "1280x720x30",
                 "localAudioPlayMode": "0"}
        reply = self.client.get("/launch", query, https=True).xml()
        return reply.attrib.get("status_code"), reply.attrib.get("status_message"), reply.findtext("gamesession")

    def test_native_streams_wait_for_the_browser(self):
        self.start_bridge_host()
        self.assertEqual(console_pin_pairing(self.host, self.client, "2580").findtext("paired"), "1")
        signin = self.sign_in()
        app = int(signin["apps"][0]["id"])
        start = {"op": "start", "token": signin["token"], "app": app, "width": 1280, "height": 720, "fps": 30,
                 "bitrate": 6000}
        busy = ("503", "Host capture or GPU preparation is busy. Please retry shortly.", "0")

        # A pending ticket holds the capture; an unused one lets go after 15 s.
        self.assertTrue(self.exchange(start)["ok"])
        self.assertEqual(self.native_launch(), busy)
        time.sleep(15.5)
        self.assertEqual(self.native_launch()[2], "1", self.host.output)
        self.assertEqual(self.client.get_xml("/cancel", https=True).findtext("cancel"), "1")

        # A running browser stream holds it too, and a native cancel ends it.
        channel = self.attach(signin)
        self.assertEqual(self.native_launch(), busy)
        self.assertEqual(self.client.get_xml("/cancel", https=True).findtext("cancel"), "1")
        self.assertTrue(channel.wait_closed(), self.host.output)
        self.assertEqual(self.native_launch()[2], "1", self.host.output)

    def attach(self, signin):
        # Right after a session closed its channel the host may still be
        # freeing its capture: "start" says 409 until then.
        deadline = time.monotonic() + 20
        while True:
            started = self.exchange({"op": "start", "token": signin["token"], "app": int(signin["apps"][0]["id"]),
                                     "width": 1280, "height": 720, "fps": 30, "bitrate": 6000})
            if started.get("code") != 409 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(started["ok"], started)
        channel = bridge.SessionChannel(self.bridge_port, started["ticket"])
        self.addCleanup(channel.close)
        channel.ready, channel.ticket = channel.next_control(timeout=60) or {}, started["ticket"]
        self.assertEqual(channel.ready.get("type"), "ready", self.host.output)
        return channel

    def keep_alive(self, channel):
        """Pings twice a second, as a browser does, until the test ends."""
        stop = threading.Event()

        def ping():
            while not stop.wait(0.5):
                try:
                    channel.send({"op": "ping"})
                except OSError:
                    return
        threading.Thread(target=ping, daemon=True).start()
        self.addCleanup(stop.set)

    @staticmethod
    def errors_of(channel):
        return [r.control() for r in channel.all(bridge.CONTROL) if r.control()["type"] == "error"]

    def test_sessions_that_end_on_their_own_and_shutdown(self):
        self.start_bridge_host()
        signin = self.sign_in()

        # A browser that falls silent is dropped after 5 s.
        silent = self.attach(signin)
        self.assertTrue(silent.wait_closed(timeout=30), self.host.output)
        self.assertEqual(self.errors_of(silent), [{"type": "error", "error": "Browser heartbeat timed out"}])

        # An account deleted while it streams ends its stream.
        revoked = self.attach(self.sign_in("bob"))
        self.keep_alive(revoked)
        with sqlite3.connect(self.database) as db:
            db.execute("DELETE FROM users WHERE username = 'bob'")
        self.assertTrue(revoked.wait_closed(timeout=40), self.host.output)
        self.assertEqual(self.errors_of(revoked), [{"type": "error", "error": "Browser account was revoked"}])

        # SIGTERM in the middle of a stream ends the gateway and the host cleanly.
        streaming = self.attach(signin)
        self.keep_alive(streaming)
        self.assertIsNotNone(streaming.next(lambda r: r.kind == bridge.VIDEO, timeout=30))
        self.host.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.host.process.wait(60), 0, self.host.output)
        deadline = time.monotonic() + 10
        while running(self.gateway["pid"]):
            self.assertLess(time.monotonic(), deadline, "the gateway outlived the host")
            time.sleep(0.05)
        self.assertTrue(streaming.wait_closed(), self.host.output)


if __name__ == "__main__":
    unittest.main()
