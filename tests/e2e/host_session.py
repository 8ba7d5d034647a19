"""One stream session with the host program itself, for end-to-end tests.

The host (VELTRANE_HOST) runs with its own configuration directory and base
port under a private Xvfb and pulseaudio. A test pairs by the console PIN,
launches "Desktop", sets the stream up over RTSP, connects the control
stream and pings until video flows; in the clear, or with the encryption the
host demands of loopback peers when the test sets `key`.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import media_client as media
from host_process import HostProcess, start_on_free_ports, whole_host_ports
from pairing_client import PairingClient
from pairing_test import console_pin_pairing
from private_desktop import PrivateDesktop
from rtsp_client import REQUIRED_ANNOUNCE, RtspClient
from rudp_client import ControlClient

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")
STREAM_KEY = bytes(range(0x40, 0x50))
STREAM_KEY_ID = 1
PACKET_SIZE = 1024
AUDIO_DURATION = 5


def media_socket(address="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((address, 0))
    return sock


class StreamPorts:
    """Where a client reaches one stream: the RTSP port (TCP) and the video,
    control and audio ports (UDP)."""

    def __init__(self, rtsp, video, control, audio):
        self.rtsp, self.video, self.control, self.audio = rtsp, video, control, audio

    @classmethod
    def of_host(cls, base_port):
        return cls(base_port + 21, base_port + 9, base_port + 10, base_port + 11)


class HostSession(unittest.TestCase):
    # The root window's colour, "#RRGGBB", or None for Xvfb's own.
    desktop_colour = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="host-session-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.desktop = PrivateDesktop(self.root)
        self.addCleanup(self.desktop.stop)
        if self.desktop_colour:
            subprocess.run(["xsetroot", "-solid", self.desktop_colour], check=True,
                           env=dict(os.environ, **self.desktop.environment))
        config = os.path.join(self.root, "config", "veltrane")
        os.makedirs(config)
        with open(os.path.join(config, "apps.json"), "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}]}, out)
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(self.root, "config"),
                                **self.desktop.environment)
        for name in ("XDG_CONFIG_HOME", "QUILLMERE_SUPERVISOR_FD"):
            self.environment.pop(name, None)
        self.key = None
        # A client that announces session identification but never takes the
        # values the SETUP replies carry: connect data 0 and the bare "PING".
        self.legacy = False
        self.control_sequence = 0
        # The host's address as the client reaches it, and its ports once it runs.
        self.stream_address = "127.0.0.1"
        self.stream_ports = None

    def start_host(self, *settings, environment=None):
        def host_process(base_port):
            command = [HOST_PROGRAM, "-0", "port=%d" % base_port, "system_tray=false", "vm_enabled=false",
                       "auth_method=pin", "upnp=off", *settings]
            return HostProcess(command, whole_host_ports(base_port),
                               environment=dict(self.environment, **(environment or {})))
        self.base_port, self.host = start_on_free_ports(host_process)
        self.addCleanup(self.host.stop)
        self.client = PairingClient(self.base_port, uniqueid="DESKTOP-CLIENT")
        self.host.wait_until_ready(self.client)
        self.open_stream_sockets(StreamPorts.of_host(self.base_port))

    def open_stream_sockets(self, ports):
        """The client's control, video and audio sockets for a stream at `ports`."""
        self.stream_ports = ports
        address = self.stream_address
        self.sockets = [ControlClient(ports.control, host=address, local=address), media_socket(address),
                        media_socket(address)]
        for closable in self.sockets:
            self.addCleanup(closable.close)
        self.control, self.video, self.audio = self.sockets

    def launch_desktop(self, clipboard=False):
        """The launch reply; `clipboard` asks for a clipboard session."""
        self.assertEqual(console_pin_pairing(self.host, self.client, "2580").findtext("paired"), "1")
        apps = {app.findtext("AppTitle"): app.findtext("ID") for app in self.client.app_list().findall("App")}
        query = {"uniqueid": self.client.uniqueid, "appid": apps["Desktop"], "rikey": STREAM_KEY.hex().upper(),
                 "rikeyid": str(STREAM_KEY_ID), "mode": "1280x720x30", "localAudioPlayMode": "0"}
        if self.key:
            query["corever"] = "1"  # the client speaks the encrypted RTSP framing
        if clipboard:
            query["clipboard"] = "1"
        launched = self.client.get_xml("/launch", query, https=True)
        self.assertEqual(launched.findtext("gamesession"), "1", self.host.output)
        scheme = "rtspenc" if self.key else "rtsp"
        self.assertEqual(launched.findtext("sessionUrl0"), "%s://127.0.0.1:%d" % (scheme, self.base_port + 21))
        return launched

    def set_up_stream(self):
        """RTSP set-up; (ping payload, control connect data)."""
        rtsp = RtspClient(self.stream_address, self.stream_ports.rtsp, key=self.key)
        announce = dict(REQUIRED_ANNOUNCE, **{
            "x-nv-video[0].packetSize": str(PACKET_SIZE), "x-nv-video[0].maxFPS": "30",
            "x-nv-aqos.packetDuration": str(AUDIO_DURATION), "x-ml-general.featureFlags": "2"})
        if self.key:
            announce.update({"x-nv-general.useReliableUdp": "13",
                             "x-vt-general.encryptionEnabled": "3",  # control (12-byte IVs) and video
                             "x-nv-general.featureFlags": str(135 | 0x20)})  # audio
        answers = [rtsp.options(1), rtsp.describe(2), rtsp.setup("video", 3), rtsp.setup("audio", 4),
                   rtsp.setup("control", 5), rtsp.announce(announce, 6), rtsp.play(7)]
        self.assertEqual([answer.status for answer in answers], [200] * 7, self.host.output)
        self.rtsp_answers = answers
        self.assertEqual(answers[2].header("X-VT-Ping-Payload"), answers[3].header("X-VT-Ping-Payload"))
        return answers[2].header("X-VT-Ping-Payload"), int(answers[4].header("X-VT-Connect-Data"))

    def send_control(self, message_type, payload=b""):
        if not self.key:
            return self.control.send(media.control_message(message_type, payload, with_length=False))
        self.control_sequence += 1
        sealed = media.seal_control(self.key, self.control_sequence, media.control_message(message_type, payload))
        return self.control.send(sealed)

    def control_messages(self, wait):
        messages = self.control.receive(wait)
        return [media.open_control(self.key, m)[1] for m in messages] if self.key else messages

    def ping(self, ping_payload):
        return b"PING" if self.legacy else ping_payload.encode() + struct.pack(">I", 1)

    def ping_until_video_flows(self, ping_payload):
        ping = self.ping(ping_payload)
        # Kept for the audio side: its thread may start listening for its
        # ping after video already flows, as a real client's later pings meet.
        self.audio_ping = ping
        self.video.settimeout(0.2)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.video.sendto(ping, (self.stream_address, self.stream_ports.video))
            self.audio.sendto(ping, (self.stream_address, self.stream_ports.audio))
            try:
                return self.video.recv(65536)
            except socket.timeout:
                pass
        self.fail("no video after the pings:\n" + self.host.output)

    def start_stream(self):
        """Launch, set-up, control stream and pings; the first video datagram."""
        self.launch_desktop()
        ping_payload, connect_data = self.set_up_stream()
        self.assertTrue(self.control.connect(0 if self.legacy else connect_data), self.host.output)
        return self.ping_until_video_flows(ping_payload)

    def cancel_stream(self):
        self.assertTrue(self.send_control(media.IDX_PERIODIC_PING))
        self.assertEqual(self.client.get_xml("/cancel", https=True).findtext("cancel"), "1")
        self.assertIn(media.TERMINATION, self.control_messages(5))
        self.assertTrue(self.control.disconnected)
