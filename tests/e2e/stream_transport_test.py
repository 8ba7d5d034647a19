"""A native client's stream over loopback, from RTSP set-up to the session's end.

After RTSP set-up the client connects the control stream with its connect
data, pings the video and audio ports, and reads what the host sends: video
shards with Reed-Solomon parity rebuilt after losing shards, audio packets
with their parity, control messages; encrypted (AES-GCM video and control,
AES-CBC audio) when the host requires encryption. The host program sends the
frames and audio packets the test hands it in place of the real pipelines.
This client is the reference for the host's media wire formats.
"""

import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import media_client as media  # noqa: E402
from rtsp_client import REQUIRED_ANNOUNCE, RtspClient  # noqa: E402
from rudp_client import ControlClient, connect_command, disconnect_command  # noqa: E402
from rudp_client import datagram as rudp_datagram  # noqa: E402
from stream_host import KEY, KEY_ID, RtspHost  # noqa: E402

PACKET_SIZE = 1024
MIN_PARITY = 3
AUDIO_DURATION = 5
FEC_PERCENTAGE = 20  # the host's default


class StreamClient:
    """One client's sockets: control, and one UDP socket each for video and audio.

    A legacy client announces session identification (feature flag 0x02) but
    ignores the SETUP options it does not know: it connects the control
    stream with connect data 0 and pings with the 4 bytes "PING"."""

    def __init__(self, host, launch, encrypted, legacy=False, local="127.0.0.1"):
        self.host = host
        self.launch = launch
        self.key = KEY if encrypted else None
        self.legacy = legacy
        self.control = ControlClient(host.base_port + 10, local=local)
        self.video = self._media_socket(local)
        self.audio = self._media_socket(local)
        self.sequence = 0

    @staticmethod
    def _media_socket(local="127.0.0.1"):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind((local, 0))
        return sock

    def ping(self):
        return b"PING" if self.legacy else self.launch["ping_payload"].encode() + struct.pack(">I", 1)

    def close(self):
        for closable in (self.control, self.video, self.audio):
            closable.close()

    def set_up(self, test, before_connect=None):
        rtsp = RtspClient("127.0.0.1", self.host.rtsp_port, key=self.key)
        announce = {**REQUIRED_ANNOUNCE,
                    "x-nv-video[0].packetSize": str(PACKET_SIZE),
                    "x-nv-vqos[0].fec.minRequiredFecPackets": str(MIN_PARITY),
                    "x-nv-aqos.packetDuration": str(AUDIO_DURATION),
                    "x-ml-general.featureFlags": "2"}  # the control peer is found by its connect data
        if self.key:
            announce.update({"x-nv-general.useReliableUdp": "13",
                             "x-vt-general.encryptionEnabled": "3",  # control (12-byte IVs) and video
                             "x-nv-general.featureFlags": str(135 | 0x20)})  # audio
        for cseq, answer in enumerate((rtsp.options(1), rtsp.describe(2), rtsp.setup("video", 3),
                                       rtsp.setup("audio", 4), rtsp.setup("control", 5),
                                       rtsp.announce(announce, 6), rtsp.play(7)), 1):
            test.assertEqual(answer.status, 200, f"request {cseq}")
        if before_connect:
            before_connect()
        test.assertTrue(self.control.connect(0 if self.legacy else self.launch["connect_data"]))
        ping = self.ping()
        streams = None
        for _ in range(100):
            self.video.sendto(ping, ("127.0.0.1", self.host.base_port + 9))
            self.audio.sendto(ping, ("127.0.0.1", self.host.base_port + 11))
            streams = self.host.command("streams")["streams"]
            if streams == 1:
                break
            time.sleep(0.05)
        test.assertEqual(streams, 1, "the video ping reached the session")
        # The audio thread may start waiting a moment after the video thread:
        # a client pings on until its stream arrives.
        for _ in range(20):
            self.audio.sendto(ping, ("127.0.0.1", self.host.base_port + 11))
            time.sleep(0.05)

    def send_control(self, message_type, payload=b""):
        if not self.key:
            return self.control.send(media.control_message(message_type, payload, with_length=False))
        self.sequence += 1
        return self.control.send(media.seal_control(self.key, self.sequence, media.control_message(message_type, payload)))

    def control_messages(self, wait):
        messages = self.control.receive(wait)
        return [media.open_control(self.key, m)[1] for m in messages] if self.key else messages

    def datagrams(self, sock, count, limit=30.0):
        sock.settimeout(limit)
        received = []
        try:
            while len(received) < count:
                received.append(sock.recv(65536))
        except socket.timeout:
            pass
        return received


class StreamTransportTest(unittest.TestCase):
    def start(self, encrypted, ping_timeout_ms=10000, legacy=False, before_connect=None):
        self.host = RtspHost(ping_timeout_ms=ping_timeout_ms, encryption_required=encrypted)
        self.addCleanup(self.host.stop)
        launch = self.host.launch(**({"corever": "1"} if encrypted else {}))
        self.assertTrue(launch["raised"])
        client = StreamClient(self.host, launch, encrypted, legacy=legacy)
        self.addCleanup(client.close)
        client.set_up(self, before_connect and (lambda: before_connect(launch)))
        return client

    def check_frame(self, client, frame_index, encoded, key_frame):
        self.assertTrue(self.host.command(f"frame {frame_index} {int(key_frame)} {encoded.hex()}")["queued"])
        room = PACKET_SIZE - 16
        data_count = -(-(len(encoded) + 8) // room)
        parity_count = -(-data_count * FEC_PERCENTAGE // 100)
        percentage = FEC_PERCENTAGE
        if parity_count < MIN_PARITY:
            parity_count, percentage = MIN_PARITY, MIN_PARITY * 100 // data_count
        datagrams = client.datagrams(client.video, data_count + parity_count)
        self.assertEqual(len(datagrams), data_count + parity_count)
        for datagram in datagrams:
            self.assertEqual(len(datagram), PACKET_SIZE + 16 + (32 if client.key else 0))
        shards = [media.VideoShard(media.open_video_datagram(d, client.key)) for d in datagrams]
        self.assertEqual({s.frame_index for s in shards}, {frame_index})
        self.assertEqual([s.shard_index for s in shards], list(range(data_count + parity_count)))
        self.assertEqual({(s.data_count, s.block_count) for s in shards}, {(data_count, 1)})
        # The header's percentage field has 8 bits.
        self.assertEqual({s.fec_percentage for s in shards}, {min(percentage, 255)})

        lost = {(0, j) for j in random.sample(range(data_count + parity_count), parity_count)}
        header, rebuilt = media.reassemble_frame(shards, lost, PACKET_SIZE)
        self.assertEqual(rebuilt, encoded, f"rebuilt without shards {sorted(lost)}")
        self.assertEqual(header[0], 1)
        self.assertEqual(header[3], 2 if key_frame else 1)
        with self.assertRaises(ValueError, msg="one loss more than the parity covers"):
            one_more = next(j for j in range(data_count + parity_count) if (0, j) not in lost)
            media.reassemble_frame(shards, lost | {(0, one_more)}, PACKET_SIZE)

    def check_audio(self, client, sequence_base):
        packets = [os.urandom(100) for _ in range(4)]
        for packet in packets:
            self.assertTrue(self.host.command(f"audio {packet.hex()}")["queued"])
        datagrams = client.datagrams(client.audio, 6)
        self.assertEqual(len(datagrams), 6)
        payloads = []
        for n, (packet, datagram) in enumerate(zip(packets, datagrams[:4])):
            sequence = sequence_base + n
            self.assertEqual(datagram[:12], struct.pack(">BBHII", 0x80, 97, sequence, sequence * AUDIO_DURATION, 0))
            payload = datagram[12:]
            payloads.append(payload)
            if client.key:
                self.assertEqual(len(payload), 112)
                self.assertEqual(media.open_audio_payload(client.key, KEY_ID, sequence, payload), packet)
            else:
                self.assertEqual(payload, packet)
        expected = media.parity(media.AUDIO_PARITY_ROWS, payloads)
        for i, datagram in enumerate(datagrams[4:]):
            self.assertEqual(datagram[:24], struct.pack(">BBHIIBBHII", 0x80, 127, sequence_base + 4 + i, 0, 0, i, 97,
                                                        sequence_base, sequence_base * AUDIO_DURATION, 0))
            self.assertEqual(datagram[24:], expected[i], f"parity shard {i}")

    def test_plain_stream_until_cancel(self):
        client = self.start(encrypted=False)
        self.assertTrue(client.send_control(media.IDX_REQUEST_IDR_FRAME))
        self.assertTrue(client.send_control(media.IDX_INVALIDATE_REF_FRAMES, struct.pack("<qq", 5, 9)))
        # Each answer takes what has arrived: the second message may land
        # after a poll that already took the first.
        events = {"idr": False, "invalidate": None}

        def both_arrived(answer):
            events["idr"] = events["idr"] or answer["idr"]
            events["invalidate"] = answer["invalidate"] or events["invalidate"]
            return events["idr"] and events["invalidate"] is not None

        self.host.wait_for("events", both_arrived)
        self.assertEqual(events, {"idr": True, "invalidate": [5, 9]})

        self.assertTrue(self.host.command("rumble 2 4660 43981")["queued"])
        self.assertIn(bytes.fromhex("0B010A00EEFFC00002003412CDAB"), client.control_messages(2))

        self.check_frame(client, 1, os.urandom(9000), key_frame=True)
        self.check_frame(client, 2, os.urandom(700), key_frame=False)
        self.check_audio(client, 0)

        # "/cancel": the client hears that the stream is over, then the host lets go of it.
        self.assertEqual(self.host.command("terminate"), {"terminated": True})
        messages = client.control_messages(3)
        self.assertIn(media.TERMINATION, messages)
        self.assertTrue(client.control.disconnected)
        self.assertEqual(self.host.command("sessions")["sessions"], 0)

    def test_required_encryption(self):
        client = self.start(encrypted=True)
        # Plain messages are dropped on an encrypted control stream.
        self.assertTrue(client.control.send(media.control_message(media.IDX_REQUEST_IDR_FRAME, with_length=False)))
        time.sleep(0.3)
        self.assertFalse(self.host.command("events")["idr"])
        self.assertTrue(client.send_control(media.IDX_REQUEST_IDR_FRAME))
        self.assertTrue(self.host.wait_for("events", lambda e: e["idr"])["idr"])

        self.check_frame(client, 7, os.urandom(5000), key_frame=True)
        self.check_audio(client, 0)

        self.assertTrue(self.host.command("rumble 0 1 1")["queued"])
        self.assertEqual([m[:2] for m in client.control_messages(2)], [b"\x0b\x01"])
        self.host.command("terminate")
        self.assertIn(media.TERMINATION, client.control_messages(3))

    def stranger(self, launch):
        """A second client at another address that knows the launch's values."""
        stranger = StreamClient(self.host, launch, encrypted=False, legacy=True, local="127.0.0.2")
        self.addCleanup(stranger.close)
        return stranger

    def test_legacy_client_is_served_by_its_address(self):
        strangers = []

        def stranger_tries_first(launch):
            stranger = self.stranger(launch)
            strangers.append(stranger)
            # Its session waits for a client, and still the stranger is turned away.
            stranger.control.connect(0)
            stranger.control.receive(0.3)
            self.assertTrue(stranger.control.disconnected, "the stranger's control stream is refused")
            for _ in range(10):
                stranger.video.sendto(b"PING", ("127.0.0.1", self.host.base_port + 9))
                stranger.audio.sendto(b"PING", ("127.0.0.1", self.host.base_port + 11))
                time.sleep(0.02)

        client = self.start(encrypted=False, legacy=True, before_connect=stranger_tries_first)
        stranger = strangers[0]
        # The stranger's pings go on during the stream; they never take it over.
        for _ in range(5):
            stranger.video.sendto(b"PING", ("127.0.0.1", self.host.base_port + 9))
            stranger.audio.sendto(b"PING", ("127.0.0.1", self.host.base_port + 11))
        self.check_frame(client, 1, os.urandom(6000), key_frame=True)
        self.check_audio(client, 0)
        self.assertEqual(client.datagrams(stranger.video, 1, limit=0.3), [])
        self.assertEqual(client.datagrams(stranger.audio, 1, limit=0.3), [])
        self.assertTrue(client.send_control(media.IDX_REQUEST_IDR_FRAME))
        self.assertTrue(self.host.wait_for("events", lambda e: e["idr"])["idr"])

        self.assertEqual(self.host.command("terminate"), {"terminated": True})
        self.assertIn(media.TERMINATION, client.control_messages(3))
        self.assertEqual(self.host.command("sessions")["sessions"], 0)

    def test_strangers_cannot_end_or_redirect_a_stream(self):
        client = self.start(encrypted=False)
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forger.close)
        forger.bind(("127.0.0.2", 0))
        # Every peer id and session the host could have given, both kinds of disconnect.
        for peer_id in range(128):
            for session in range(4):
                for acknowledged in (False, True):
                    forger.sendto(rudp_datagram(peer_id, session, [disconnect_command(acknowledged)], sent_time=7),
                                  ("127.0.0.1", self.host.base_port + 10))
        time.sleep(0.3)
        self.assertEqual(self.host.command("sessions")["sessions"], 1)
        self.assertTrue(self.host.command("rumble 1 2 3")["queued"])
        self.assertIn(bytes.fromhex("0B010A00EEFFC000010002000300"), client.control_messages(2))
        self.assertFalse(client.control.disconnected)
        forger.settimeout(0.3)
        with self.assertRaises(socket.timeout, msg="nothing of the stream reaches the forger"):
            forger.recv(65536)
        self.check_frame(client, 3, os.urandom(3000), key_frame=True)

    def test_a_flood_of_bare_connects_leaves_room_for_the_client(self):
        stop = threading.Event()
        flooding = []

        def flood(launch):
            flooder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            flooder.bind(("127.0.0.2", 0))
            flooder.setblocking(False)

            def run():
                sent = 0
                while not stop.is_set():
                    for _ in range(20):
                        flooder.sendto(rudp_datagram(0x0FFF, 0, [connect_command(random.getrandbits(32), 1)], sent_time=1),
                                       ("127.0.0.1", self.host.base_port + 10))
                        sent += 1
                    try:
                        while flooder.recv(65536):
                            pass
                    except BlockingIOError:
                        pass
                    time.sleep(0.02)
                flooding.append(sent)
                flooder.close()

            thread = threading.Thread(target=run)
            thread.start()
            self.addCleanup(thread.join)
            self.addCleanup(stop.set)
            time.sleep(0.5)  # the strangers' connects arrive first: every slot would be taken

        client = self.start(encrypted=False, before_connect=flood)
        self.assertTrue(self.host.command("rumble 0 1 1")["queued"])
        self.assertEqual([m[:2] for m in client.control_messages(2)], [b"\x0b\x01"])
        stop.set()

    def test_silent_client_times_out(self):
        client = self.start(encrypted=False, ping_timeout_ms=1500)
        # Periodic pings on the control stream keep the session past its time-out.
        for _ in range(12):
            self.assertTrue(client.send_control(media.IDX_PERIODIC_PING))
            time.sleep(0.25)
        self.assertEqual(self.host.command("sessions")["sessions"], 1)
        # Silence ends it within the time-out (and the time the host takes to notice).
        ended = self.host.wait_for("sessions", lambda s: s["sessions"] == 0)
        self.assertEqual(ended["sessions"], 0)
        self.assertNotIn(media.TERMINATION, client.control_messages(1))
        self.assertTrue(client.control.disconnected)


if __name__ == "__main__":
    unittest.main()
