"""The voice companion beside a native stream on the real host.

With sonobus_enable on and the tests' companion stand-in as sonobus_path,
the host (under a private Xvfb and pulseaudio, as in host_session)
starts the companion with its first stream session: in a process group of
its own, with the derived group on its command line and in its edited
settings file, and with the isolated microphone route loaded and made the
default source. When the stream ends the companion is stopped, the route's
loopback is unloaded (its sinks stay) and the old default source is back.
"""

import json
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_session import HostSession  # noqa: E402
from pairing_client import PairingClient  # noqa: E402

STAND_IN = os.environ.get("VELTRANE_COMPANION_STAND_IN")
SETTINGS_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "voice", "settings",
                                "bare.settings")
LOOPBACK = ("source=qlm-sonobus-out.monitor sink=qlm-veltrane-mic latency_msec=5 source_dont_move=true "
            "sink_dont_move=true")


def eventually(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class CompanionHost(HostSession):
    """A host with the companion on, its settings file at `settings`."""

    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.root, "companion.jsonl")
        self.settings = os.path.join(self.desktop.environment["HOME"], ".config", "sonobus", "SonoBus.settings")
        os.makedirs(os.path.dirname(self.settings))

    def start_companion_host(self):
        self.start_host("sonobus_enable=true", "sonobus_path=" + STAND_IN, "sonobus_connection_mode=public",
                        "sonobus_public_server=voice.example:7000",
                        environment={"VELTRANE_TEST_COMPANION_RECORD": self.record})

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(os.environ, **self.desktop.environment),
                              capture_output=True, text=True, check=False).stdout

    def modules(self, name):
        found = []
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and fields[1] == name:
                found.append(fields[2].strip())
        return found

    def default_source(self):
        return self.pactl("get-default-source").strip()

    def events(self, kind):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as lines:
            return [event for event in map(json.loads, lines) if event["event"] == kind]


class CompanionBesideTheStream(CompanionHost):
    def test_companion_lives_as_long_as_the_stream(self):
        self.pactl("load-module", "module-null-sink", "sink_name=speakers")
        self.pactl("set-default-source", "speakers.monitor")
        settings = self.settings
        with open(SETTINGS_FIXTURE, encoding="utf-8") as fixture, open(settings, "w", encoding="utf-8") as out:
            out.write(fixture.read())

        self.start_companion_host()
        self.start_stream()

        self.assertTrue(eventually(lambda: self.events("start")), self.host.output)
        started = self.events("start")
        self.assertEqual(len(started), 1)
        companion = started[0]
        self.assertEqual(companion["mode"], "session")
        self.assertEqual(companion["pgid"], companion["pid"])
        args = companion["args"]
        self.assertEqual(args[0], "--connectionserver=voice.example:7000")
        self.assertRegex(args[1], r"^--group=qlm-[0-9a-f]{12}$")
        self.assertRegex(args[2], r"^--group-password=[0-9a-f]{64}$")
        self.assertEqual(args[4], "--output=PulseAudio Sound Server")
        self.assertEqual(companion["env"].get("PULSE_SINK"), "qlm-sonobus-out")
        password = args[2].split("=", 1)[1]
        self.assertIn('groupPassword="%s"' % password, companion["settings"])
        self.assertEqual(stat.S_IMODE(os.stat(settings).st_mode), 0o600)

        self.assertEqual(self.modules("module-loopback"), [LOOPBACK])
        self.assertEqual(self.default_source(), "qlm-veltrane-mic.monitor")

        self.cancel_stream()
        self.assertTrue(eventually(lambda: self.events("term")), self.host.output)
        self.assertTrue(eventually(lambda: not self.modules("module-loopback")), self.pactl("list", "short", "modules"))
        self.assertTrue(eventually(lambda: self.default_source() == "speakers.monitor"), self.default_source())
        sinks = [args.split()[0] for args in self.modules("module-null-sink")]
        self.assertIn("sink_name=qlm-veltrane-mic", sinks)
        self.assertIn("sink_name=qlm-sonobus-out", sinks)
        self.assertNotIn(password, self.host.output)
        self.assertIn("Sonobus: started session UI for group '%s'." % args[1].split("=", 1)[1], self.host.output)

        # Another installation of the client sends the same unique id with a
        # certificate of its own: its companion joins a group of its own.
        self.client = PairingClient(self.base_port, uniqueid=self.client.uniqueid)
        self.open_stream_sockets(self.stream_ports)
        self.start_stream()
        self.assertTrue(eventually(lambda: len(self.events("start")) == 2), self.host.output)
        other = self.events("start")[1]["args"]
        self.assertRegex(other[1], r"^--group=qlm-[0-9a-f]{12}$")
        self.assertNotEqual(other[1], args[1], "the group of the first installation")
        self.assertNotEqual(other[2], args[2])
        self.cancel_stream()


class ASettingsFileThatCannotBeRead(CompanionHost):
    """A FIFO, then a directory, where the companion's settings file belongs."""

    def test_only_the_edit_is_lost(self):
        os.mkfifo(self.settings)
        self.start_companion_host()
        for count, kind in enumerate(("a FIFO", "a directory"), 1):
            with self.subTest(kind):
                if kind == "a directory":
                    os.remove(self.settings)
                    os.mkdir(self.settings)
                    # A client of its own: the first one's launch is still the host's.
                    self.client = PairingClient(self.base_port, uniqueid=self.client.uniqueid)
                    self.open_stream_sockets(self.stream_ports)
                seen = len(self.host.output)
                self.start_stream()
                self.assertTrue(eventually(lambda: len(self.events("start")) == count), self.host.output)
                self.assertRegex(self.events("start")[-1]["args"][1], r"^--group=qlm-[0-9a-f]{12}$")
                named = self.host.wait_for("Sonobus: failed to read settings XML (%s: not a regular file)." %
                                           self.settings, after=seen)
                self.host.wait_for("Sonobus: unable to update settings; continuing with CLI connection args.",
                                   after=named)
                self.assertEqual(stat.S_ISFIFO(os.stat(self.settings).st_mode), kind == "a FIFO", "left as it is")
                self.cancel_stream()
                self.assertIsNone(self.host.process.poll(), "the host runs on")


if __name__ == "__main__":
    unittest.main()
