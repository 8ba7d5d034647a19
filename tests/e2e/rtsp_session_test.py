"""RTSP session set-up against the host's RTSP listener, plain and encrypted.

Runs the listener program named by VELTRANE_RTSP_HOST, hands it launches as
the pairing protocol would, and negotiates a stream the way a native client
does: OPTIONS, DESCRIBE, SETUP for video, audio and control, ANNOUNCE and
PLAY, each on its own connection.
"""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import accept_shortage  # noqa: E402
from rtsp_client import REQUIRED_ANNOUNCE, Response, RtspClient, open_frame, request_text, seal  # noqa: E402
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
        deadline = time.monotonic() + 60
        while self.host.command("sessions")["pending"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(self.host.command("sessions")["pending"])
        self.assertEqual(RtspClient("127.0.0.1", self.host.rtsp_port).exchange_raw(request_text("OPTIONS", "rtsp://h", 1)),
                         b"", "nothing pending: closed without an answer")
        self.assertTrue(self.host.launch()["raised"])


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        return log.read()


class PidsCgroup:
    """A cgroup of the pids controller of its own, holding one process, to
    make thread creation fail in it. None when the machine offers none."""

    ROOT = "/sys/fs/cgroup/pids"

    @classmethod
    def holding(cls, pid):
        path = os.path.join(cls.ROOT, "veltrane-e2e-%d-%s" % (os.getpid(), os.urandom(4).hex()))
        try:
            os.mkdir(path)
        except OSError:
            return None
        group = cls(path, pid)
        try:
            group._write("cgroup.procs", pid)
        except OSError:
            group.close()
            return None
        return group

    def __init__(self, path, pid):
        self.path = path
        self.pid = pid

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as out:
            out.write(str(value))

    def tasks(self):
        with open(os.path.join(self.path, "pids.current")) as current:
            return int(current.read())

    def limit(self, tasks):
        self._write("pids.max", tasks)

    def close(self):
        try:
            with open(os.path.join(self.ROOT, "cgroup.procs"), "w") as out:
                out.write(str(self.pid))
        except OSError:
            pass  # the process has ended
        os.rmdir(self.path)


class RtspRobustnessTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="rtsp-e2e-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.log = os.path.join(self.directory, "host.log")

    def start_host(self, **options):
        self.host = RtspHost(log=self.log, **options)
        self.addCleanup(self.host.stop)
        return RtspClient("127.0.0.1", self.host.rtsp_port)

    def test_a_launch_yields_one_session(self):
        client = self.start_host()
        self.assertTrue(self.host.launch()["raised"])
        self.assertEqual(client.announce(REQUIRED_ANNOUNCE, 1).status, 200)
        for cseq in range(2, 6):
            again = client.announce(REQUIRED_ANNOUNCE, cseq)
            self.assertEqual(again.status_line, "RTSP/1.0 400 BAD REQUEST")
            self.assertEqual(again.header("CSeq"), str(cseq))
        self.assertEqual(self.host.command("sessions")["sessions"], 1)
        self.assertEqual(client.options(9).status, 200, "the launch still answers the rest")

    def test_connections_that_send_no_request_are_closed(self):
        client = self.start_host(ping_timeout_ms=1500)
        for name, sent in (("silent", b""), ("half a request", b"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n")):
            # A fresh launch, so the connection is taken and read, not closed for want of one.
            self.host.wait_for("sessions", lambda sessions: not sessions["pending"])
            self.assertTrue(self.host.launch()["raised"], name)
            with socket.create_connection(("127.0.0.1", self.host.rtsp_port), 15) as sock:
                sock.sendall(sent)
                try:
                    self.assertEqual(sock.recv(4096), b"", name)
                except ConnectionResetError:
                    pass
        self.host.wait_for("sessions", lambda sessions: not sessions["pending"])
        self.assertTrue(self.host.launch()["raised"])
        self.assertEqual(client.options(2).status, 200)

    @unittest.skipUnless(accept_shortage.LIBRARY, "needs the accept shortage library")
    def test_running_out_of_descriptors_is_waited_out(self):
        shortage = accept_shortage.AcceptShortage(self.directory)
        client = self.start_host(ping_timeout_ms=60000, environment=shortage.environment())
        self.assertTrue(self.host.launch()["raised"])
        shortage.begin()
        waiting = socket.create_connection(("127.0.0.1", self.host.rtsp_port), 30)
        self.addCleanup(waiting.close)
        waiting.sendall(request_text("OPTIONS", "rtsp://h", 7))
        deadline = time.monotonic() + 60
        while "Too many open files" not in read_log(self.log) and time.monotonic() < deadline:
            time.sleep(0.05)
        # Longer than ten growing retries, and nothing spins meanwhile.
        time.sleep(6)
        self.assertLess(accept_shortage.cpu_used_over(self.host.process.pid, 2), 1.0)
        shortage.end()
        self.assertEqual(Response(waiting.recv(4096)).status_line, "RTSP/1.0 200 OK", "the waiting client is served")
        self.assertEqual(client.options(1).status, 200)
        log = read_log(self.log)
        self.assertEqual(log.count("Couldn't accept incoming connections: Too many open files"), 1, "logged once")
        self.assertNotIn("RTSP listener failed", log)

    def test_a_thread_that_cannot_start_fails_only_its_session(self):
        client = self.start_host()
        self.assertTrue(self.host.launch()["raised"])
        group = PidsCgroup.holding(self.host.process.pid)
        if group is None:
            self.skipTest("no pids cgroup to limit the host's threads with")
        self.addCleanup(group.close)
        idle = group.tasks()
        cases = (("the stream transport's threads", 0, "Couldn't start the stream transport's threads"),
                 ("the session's own threads", 4, "Couldn't start a thread of the streaming session"))
        for name, more, logged in cases:
            group.limit(idle + more)
            answer = client.announce(REQUIRED_ANNOUNCE, 3)
            self.assertEqual(answer.status_line, "RTSP/1.0 500 Internal Server Error", name)
            self.assertIn(logged, read_log(self.log), name)
            self.assertEqual(self.host.command("sessions")["sessions"], 0, name)
            self.assertEqual(client.options(4).status, 200, name + ": the listener keeps serving")
            deadline = time.monotonic() + 60
            while group.tasks() > idle and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(group.tasks(), idle, name + ": the started threads ended")
        group.limit("max")
        self.assertEqual(client.announce(REQUIRED_ANNOUNCE, 5).status, 200)
        self.assertEqual(self.host.command("sessions")["sessions"], 1)
        self.assertNotIn("RTSP listener failed", read_log(self.log))


if __name__ == "__main__":
    unittest.main()
