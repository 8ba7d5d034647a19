"""The host program itself streaming its desktop to a native client.

The host (VELTRANE_HOST) runs with its own configuration directory and base
port under a private Xvfb, whose root is one known colour, and pulseaudio.
The client pairs by the console PIN, launches "Desktop", sets the stream up
over RTSP, connects the control stream and pings, then reads real H.264 video
(a key frame rebuilt from its shards with one shard lost, decoded to the
desktop's colour; a key frame asked for over the control stream, decoded on
its own) and Opus audio (decoded by libopus), until "/cancel" ends the
session. Once in the clear, once with the encryption the host demands of
loopback peers (AES-GCM video and control, AES-CBC audio).

During a stream the client also pastes into the host's desktop: it seals
text for its stream's clipboard session, posts it over mutual TLS and opens
the receipt; xclip on the host's display reads the text back.
"""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import media_client as media  # noqa: E402
from clipboard_client import GESTURE_CTRL_V, STATUS_READY, STATUS_STALE, ClipboardSession  # noqa: E402
from desktop_stream_checks import DesktopStreamChecks  # noqa: E402
from host_session import STREAM_KEY, HostSession  # noqa: E402


class HostStreamsItsDesktop(DesktopStreamChecks, HostSession):

    def stream_until_cancel(self, during_stream=lambda: None):
        frames = self.frames(self.start_stream())
        during_stream()
        first = next(frames)
        self.check_first_key_frame(first)
        self.check_requested_key_frame(frames, first[0].frame_index)
        self.check_audio()
        self.cancel_stream()

    def test_paired_client_streams_the_desktop_until_cancel(self):
        self.start_host()
        self.stream_until_cancel()
        # Without /dev/uinput and /dev/uhid the host says so and serves on.
        for line in ("Unable to create virtual mouse: ", "Unable to create virtual keyboard: ",
                     "No gamepad input is available"):
            self.assertIn(line, self.host.output)

    def test_encrypted_stream_when_the_host_requires_it(self):
        # Loopback peers count as this PC, so the LAN setting applies to them.
        self.key = STREAM_KEY
        self.start_host("lan_encryption_mode=2", "hevc_mode=2")
        self.stream_until_cancel()
        # HEVC demanded: the probe settled on an encoder that has it.
        self.assertIn("Found HEVC encoder: ", self.host.output)

    def test_client_without_its_session_values_is_served_by_its_address(self):
        self.legacy = True
        self.start_host("min_log_level=debug")  # the address match is a debug line
        stranger = [media_socket_at("127.0.0.2"), media_socket_at("127.0.0.2")]
        for sock in stranger:
            self.addCleanup(sock.close)

        def stranger_pings():
            # Another machine pings the session's ports the same way; it never takes the stream.
            for _ in range(10):
                stranger[0].sendto(b"PING", ("127.0.0.1", self.base_port + 9))
                stranger[1].sendto(b"PING", ("127.0.0.1", self.base_port + 11))
                time.sleep(0.02)

        self.stream_until_cancel(during_stream=stranger_pings)
        for sock in stranger:
            sock.settimeout(0.3)
            self.assertRaises(socket.timeout, sock.recv, 65536)
        self.assertIn("[v1]", self.host.output)


def media_socket_at(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    return sock


def mebibyte_of_text():
    """Exactly 1 MiB of UTF-8 with multi-byte characters and tabs."""
    line = "Grüße\t€\t😀 ".encode()
    text = line * ((1 << 20) // len(line))
    return text + b"x" * ((1 << 20) - len(text))


class ClipboardOfTheStream(HostSession):
    def post_envelope(self, envelope, content_type="application/octet-stream"):
        return self.client.request("POST", "/api/clipboard/v1", https=True, headers={"Content-Type": content_type},
                                   body=envelope)

    def keep_stream_alive(self):
        """A ping on the control stream, which also takes the host's pending messages."""
        self.assertTrue(self.send_control(media.IDX_PERIODIC_PING), self.host.output)

    def paste(self, session, envelope):
        """The opened receipt of an accepted envelope."""
        reply = self.post_envelope(envelope)
        self.keep_stream_alive()
        self.assertEqual(reply.status, 200, self.host.output)
        self.assertEqual(reply.header("Content-Type"), "application/octet-stream")
        self.assertEqual(reply.header("Cache-Control"), "no-store")
        self.assertEqual(len(reply.body), 58)
        return session.open_receipt(reply.body)

    def desktop_clipboard(self, target=None):
        command = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
        result = subprocess.run(command, env=dict(os.environ, **self.desktop.environment), capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def refused_framing(self, head):
        """Status line of a request the host answers from its head alone; it then closes."""
        received = self.client.raw_https(head)
        status_line, _, rest = received.partition(b"\r\n")
        self.assertIn(b"Content-Length: 0", rest)
        self.assertTrue(rest.endswith(b"\r\n\r\n"), rest)
        return status_line

    def test_a_client_pastes_into_the_desktop_during_its_stream(self):
        # A mebibyte through the sanitised host and xclip may outlast the usual ping silence.
        self.start_host("ping_timeout=120000")
        launched = self.launch_desktop(clipboard=True)
        session = ClipboardSession(STREAM_KEY, bytes.fromhex(launched.findtext("ClipboardSession")))
        ping_payload, connect_data = self.set_up_stream()
        # Not served until the stream's control stream is bound.
        self.assertEqual(self.post_envelope(session.seal_request(1, b"early")).status, 403)
        self.assertTrue(self.control.connect(connect_data), self.host.output)
        self.ping_until_video_flows(ping_payload)

        text = "Grüße\taus dem\tClient → 😀\n".encode()
        self.assertEqual(self.paste(session, session.seal_request(1, text)), (1, STATUS_READY, GESTURE_CTRL_V))
        self.assertEqual(self.desktop_clipboard(), text)
        targets = self.desktop_clipboard("TARGETS").split()
        for target in (b"UTF8_STRING", b"STRING", b"TEXT", b"TARGETS"):
            self.assertIn(target, targets)

        self.keep_stream_alive()

        large = mebibyte_of_text()
        envelope = session.seal_request(2, large)
        self.assertEqual(len(envelope), 1048632)
        self.assertEqual(self.paste(session, envelope), (2, STATUS_READY, GESTURE_CTRL_V))
        self.assertTrue(self.desktop_clipboard() == large, "the clipboard differs from the 1 MiB text")
        self.keep_stream_alive()
        # A replayed envelope opens, but its sequence is used up.
        self.assertEqual(self.paste(session, envelope), (2, STATUS_STALE, GESTURE_CTRL_V))

        tampered = bytearray(session.seal_request(3, b"tampered"))
        tampered[40] ^= 0x04  # a bit of the tag
        reply = self.post_envelope(bytes(tampered))
        self.assertEqual((reply.status, reply.body), (403, b""))
        reply = self.post_envelope(session.seal_request(3, b"typed"), content_type="text/plain")
        self.assertEqual((reply.status, reply.body), (415, b""))
        for length, status in ((55, b"400"), (1048633, b"413")):
            head = b"POST /api/clipboard/v1 HTTP/1.1\r\nHost: host\r\nContent-Type: application/octet-stream\r\n" \
                   b"Content-Length: %d\r\n\r\n" % length
            self.assertTrue(self.refused_framing(head).startswith(b"HTTP/1.1 " + status + b" "), length)
        reply = self.client.get("/api/clipboard/v1", https=True)
        self.assertEqual((reply.status, reply.body, reply.closed), (400, b"", True))
        # None of the refused requests reached the desktop.
        self.assertTrue(self.desktop_clipboard() == large)
        self.keep_stream_alive()

        self.cancel_stream()
        self.assertEqual(self.post_envelope(session.seal_request(4, b"after")).status, 403)


if __name__ == "__main__":
    unittest.main()
