"""RTSP session set-up against the host's RTSP listener, plain and encrypted.

Runs the listener program named by VELTRANE_RTSP_HOST, hands it launches as
the pairing protocol would, and negotiates a stream the way a native client
does: OPTIONS, DESCRIBE, SETUP for video, audio and control, ANNOUNCE and
PLAY, each on its own connection.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from rtsp_client import REQUIRED_ANNOUNCE, RtspClient, open_frame, request_text, seal  # noqa: E402
from stream_host import KEY, RtspHost  # noqa: E402


class RtspSessionTest(unittest.TestCase):
    def setUp(self):
        self.host = RtspHost()
        self.addCleanup(self.host.stop)

    def negotiate(self, client, launch):
        options = client.options(1)
        self.assertEqual(options.status_line, "RTSP/1.0 200 OK")
        self.assertEqual(options.headers, [("CSeq", "1")])

        describe = client.describe(2)
        self.assertEqual(describe.status, 200)
        lines = describe.body.split(b"\n")
        self.assertEqual(lines[-1], b"", "the description ends with a line end")
        self.assertNotIn(b"\r", describe.body)
        self.assertEqual(lines[0], b"a=x-vt-general.featureFlags:3")
        self.assertIn(b"a=x-vt-general.encryptionSupported:5", lines)
        self.assertIn(b"a=x-vt-general.encryptionRequested:1", lines)
        self.assertEqual(sum(line.startswith(b"a=fmtp:97 surround-params=") for line in lines), 6)

        for stream_type, offset, header, value in (
                ("video", 9, "X-VT-Ping-Payload", launch["ping_payload"]),
                ("audio", 11, "X-VT-Ping-Payload", launch["ping_payload"]),
                ("control", 10, "X-VT-Connect-Data", str(launch["connect_data"]))):
            setup = client.setup(stream_type, 3)
            self.assertEqual(setup.status, 200, stream_type)
            self.assertEqual(setup.header("Session"), "DEADBEEFCAFE;timeout = 90")
            self.assertEqual(setup.header("Transport"), f"server_port={self.host.base_port + offset}")
            self.assertEqual(setup.header(header), value)

        announce = client.announce(REQUIRED_ANNOUNCE, 4)
        self.assertEqual(announce.status_line, "RTSP/1.0 200 OK")
        self.assertEqual(self.host.command("sessions")["sessions"], 1)

        play = client.play(5)
        self.assertEqual(play.status_line, "RTSP/1.0 200 OK")
        self.assertEqual(play.header("CSeq"), "5")

    def test_plain_negotiation(self):
        launch = self.host.launch()
        self.assertTrue(launch["raised"])
        self.negotiate(RtspClient("127.0.0.1", self.host.rtsp_port), launch)

    def test_encrypted_negotiation(self):
        launch = self.host.launch(corever="1")
        client = RtspClient("127.0.0.1", self.host.rtsp_port, key=KEY)
        self.negotiate(client, launch)

        # Host frames are numbered on across connections: seven answers so far, so this is the eighth.
        raw = client.exchange_raw(seal(KEY, 99, request_text("OPTIONS", "rtsp://h", 6)))
        sequence, plaintext = open_frame(KEY, raw)
        self.assertEqual(sequence, 8)
        self.assertEqual(plaintext, b"RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n")

        def refused(raw_answer):
            return open_frame(KEY, raw_answer)[1] == b"RTSP/1.0 400 BAD REQUEST\r\n\r\n"

        self.assertTrue(refused(client.exchange_raw(request_text("OPTIONS", "rtsp://h", 1))), "plain request")
        forged = bytearray(seal(KEY, 1, request_text("OPTIONS", "rtsp://h", 1)))
        forged[9] ^= 0x40
        self.assertTrue(refused(client.exchange_raw(bytes(forged))), "forged tag")
        oversized = request_text("OPTIONS", "rtsp://h", 1, [("X-Pad", "p" * 2000)])
        self.assertGreater(len(oversized), 2023)
        self.assertTrue(refused(client.exchange_raw(seal(KEY, 1, oversized))), "longer than the buffer")
        self.assertEqual(client.options(8).status, 200, "the host keeps serving")

    def test_malformed_requests_and_out_of_range_parameters(self):
        self.assertTrue(self.host.launch()["raised"])
        client = RtspClient("127.0.0.1", self.host.rtsp_port)
        self.assertEqual(client.exchange_raw(b"A" * 2048), b"RTSP/1.0 400 BAD REQUEST\r\n\r\n", "over-long")
        self.assertEqual(client.request("OPTIONS", "rtsp://h", headers=[("User-Agent", "e2e")]).headers, [("CSeq", "-1")], "missing CSeq")
        self.assertEqual(client.request("TEARDOWN", "rtsp://h", 3).raw, b"RTSP/1.0 404 NOT FOUND\r\n\r\n", "unknown method")
        self.assertEqual(client.exchange_raw(b"OPTIONS rtsp://h RTSP/2.0\r\nCSeq: 1\r\n\r\n"),
                         b"RTSP/1.0 400 BAD REQUEST\r\n\r\n", "malformed")
        for name, value in (("x-nv-video[0].packetSize", "16"),
                            ("x-nv-video[0].maxFPS", "0"),
                            ("x-nv-vqos[0].fec.minRequiredFecPackets", "250"),
                            ("x-nv-vqos[0].bw.maximumBitrateKbps", "99999999999"),
                            ("x-ml-video.configuredBitrateKbps", "-1")):
            answer = client.announce({**REQUIRED_ANNOUNCE, name: value}, 9)
            self.assertEqual(answer.status_line, "RTSP/1.0 400 BAD REQUEST", name)
            self.assertEqual(answer.header("CSeq"), "9")
        self.assertEqual(self.host.command("sessions")["sessions"], 0)
        self.assertEqual(client.options(10).status, 200, "the host keeps serving")

    def test_one_launch_at_a_time_until_it_expires(self):
        self.host.stop()
        self.host = RtspHost(ping_timeout_ms=500)
        self.addCleanup(self.host.stop)
        self.assertTrue(self.host.launch()["raised"])
        self.assertFalse(self.host.launch()["raised"], "a second launch is not taken while one is pending")
        deadline = time.monotonic() + 10
        while self.host.command("sessions")["pending"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(self.host.command("sessions")["pending"])
        self.assertEqual(RtspClient("127.0.0.1", self.host.rtsp_port).exchange_raw(request_text("OPTIONS", "rtsp://h", 1)),
                         b"", "nothing pending: closed without an answer")
        self.assertTrue(self.host.launch()["raised"])


if __name__ == "__main__":
    unittest.main()
