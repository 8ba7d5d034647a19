"""Checks of a desktop stream as a client receives it: the video shards
and frames of one stream (key frames rebuilt from their shards with one
shard lost, decoded to the desktop's known colour; a key frame asked for
over the control stream) and its Opus audio, decoded by libopus.

Mixed into a HostSession test, whose video and audio sockets, key and
control stream they read.
"""

import socket
import struct
import time

import media_client as media
from host_session import AUDIO_DURATION, PACKET_SIZE, STREAM_KEY_ID
from media_decoding import OpusDecoder, decode_picture, mean_colour

# Away from grey and from the primaries, so a swapped or dropped channel shows.
DESKTOP_COLOUR = (0x30, 0x90, 0xC0)
# Per channel, after 4:2:0 encoding and the YUV to RGB conversion back.
COLOUR_TOLERANCE = 12
NAL_SEI, NAL_IDR, NAL_SPS, NAL_PPS, NAL_AUD = 6, 5, 7, 8, 9


def nal_types(stream):
    """Types of the H.264 NAL units of an Annex B stream, in order."""
    types = []
    at = stream.find(b"\x00\x00\x01")
    while 0 <= at < len(stream) - 3:
        types.append(stream[at + 3] & 0x1F)
        at = stream.find(b"\x00\x00\x01", at + 3)
    return types


class DesktopStreamChecks:
    desktop_colour = "#%02X%02X%02X" % DESKTOP_COLOUR

    def video_shard(self, datagram):
        self.assertEqual(len(datagram), PACKET_SIZE + 16 + (32 if self.key else 0))
        return media.VideoShard(media.open_video_datagram(datagram, self.key))

    def frames(self, first_datagram):
        """The shards of each frame in turn: every datagram before the next frame's first one."""
        shards = [self.video_shard(first_datagram)]
        self.video.settimeout(30)
        while True:
            shard = self.video_shard(self.video.recv(65536))
            if shard.frame_index != shards[0].frame_index:
                yield shards
                shards = []
            shards.append(shard)

    def audio_packets(self, count):
        """The next `count` audio datagrams; pings the audio port, as a client
        keeps doing, until the first arrives."""
        packets = []
        self.audio.settimeout(0.5)
        deadline = time.monotonic() + 60
        while not packets:
            self.assertLess(time.monotonic(), deadline, "no audio after the pings:\n" + self.host.output[-3000:])
            self.audio.sendto(self.audio_ping, (self.stream_address, self.stream_ports.audio))
            try:
                packets.append(self.audio.recv(65536))
            except socket.timeout:
                pass
        self.audio.settimeout(30)
        while len(packets) < count:
            packets.append(self.audio.recv(65536))
        return packets

    def assert_colour(self, access_unit, *allowed):
        """The access unit decodes to a 1280x720 picture of one of the allowed mean colours."""
        picture = decode_picture(access_unit)
        self.assertEqual(picture.shape, (720, 1280, 3))
        colour = mean_colour(picture)
        close = [all(abs(seen - expected) < COLOUR_TOLERANCE for seen, expected in zip(colour, wanted))
                 for wanted in allowed]
        self.assertTrue(any(close), "mean colour %s, expected one of %s" % (colour, allowed))

    def check_first_key_frame(self, shards):
        # The shards of the first block: its data shards, then its parity.
        block = [s for s in shards if s.block_index == 0]
        self.assertEqual([s.shard_index for s in block], list(range(len(block))))
        self.assertGreater(len(block), block[0].data_count, "the block carries parity")
        for shard in shards:
            self.assertEqual(len(shard.raw), PACKET_SIZE + 16)
        lost = {(0, min(1, block[0].data_count - 1))}
        header, frame = media.reassemble_frame(shards, lost, PACKET_SIZE)
        self.assertEqual(header[3], 2, "the first frame is a key frame")
        self.assertTrue(frame.startswith(b"\x00\x00\x00\x01") or frame.startswith(b"\x00\x00\x01"), frame[:8].hex())
        types = [t for t in nal_types(frame) if t != NAL_AUD]
        self.assertIn(types[0], (NAL_SPS, NAL_IDR), types)
        self.assertIn(NAL_IDR, types)
        # The encoder starts from a black placeholder until the first capture arrives.
        self.assert_colour(frame, DESKTOP_COLOUR, (0, 0, 0))

    def check_requested_key_frame(self, frames, first_index):
        """After an IDR request a later frame is a key frame again (the host's
        group of pictures never ends on its own) that decodes without the
        frames before it."""
        self.assertTrue(self.send_control(media.IDX_REQUEST_IDR_FRAME), self.host.output)
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                shards = next(frames)
                header, frame = media.reassemble_frame(shards, set(), PACKET_SIZE)
                if header[3] == 2:
                    self.assertGreater(shards[0].frame_index, first_index)
                    self.assertIn(NAL_IDR, nal_types(frame))
                    self.assert_colour(frame, DESKTOP_COLOUR)
                    return
        except socket.timeout:
            pass
        self.fail("no key frame after the IDR request:\n" + self.host.output)

    def check_audio(self):
        audio = self.audio_packets(12)
        data = [p for p in audio if p[1] == 97]
        self.assertGreaterEqual(len(data), 8)
        self.assertTrue(any(p[1] == 127 for p in audio), "audio parity packets")
        sequences = [struct.unpack_from(">H", p, 2)[0] for p in data]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(data))))
        decoder = OpusDecoder(48000, 2)
        self.addCleanup(decoder.close)
        for packet, sequence in zip(data, sequences):
            self.assertEqual(packet[0], 0x80)
            timestamp = struct.unpack_from(">I", packet, 4)[0]
            self.assertEqual(timestamp, sequence * AUDIO_DURATION)
            payload = packet[12:]
            if self.key:
                self.assertEqual(len(payload) % 16, 0, "whole AES blocks")
                payload = media.open_audio_payload(self.key, STREAM_KEY_ID, sequence, payload)
            # The Opus table of contents: stereo, one CELT frame of the announced 5 ms.
            toc = payload[0]
            self.assertEqual((toc >> 3 >= 16, (toc >> 3) & 3, toc & 0x07), (True, 1, 0x04), hex(toc))
            self.assertEqual(decoder.decode(payload), 48000 * AUDIO_DURATION // 1000, "packet %d" % sequence)
