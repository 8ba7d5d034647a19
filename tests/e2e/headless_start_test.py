"""The host started again and again on a fresh Xvfb that resets when its
last client leaves (no -noreset), on a machine kept busy by stress-ng: the
host's display detection is such a client, and the capture display it opens
next may meet the server in its reset. Every start finds the display and an
encoder.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import ENDS_WITH_ITS_STARTER, HostProcess, start_on_free_ports, whole_host_ports  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from private_desktop import start_x_server, stop_process  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")
# Enough starts that the unmended host failed some of them reliably.
STARTS = 12
FOUND = "Found H.264 encoder: "
FAILURES = ("Could not open X11 display", "Unable to find display or encoder during startup")


class StartsOnAResettingXvfb(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="headless-start-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        config = os.path.join(self.root, "config")
        os.makedirs(os.path.join(config, "veltrane"))
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=config, HOME=self.root)
        for name in ("XDG_CONFIG_HOME", "WAYLAND_DISPLAY", "QUILLMERE_SUPERVISOR_FD", "PULSE_SERVER"):
            self.environment.pop(name, None)
        self.load = subprocess.Popen(
            ENDS_WITH_ITS_STARTER + ["stress-ng", "--cpu", str(os.cpu_count()), "--timeout", "600", "--quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, self.load)

    def start_once(self):
        xvfb, display = start_x_server(["Xvfb", "-screen", "0", "640x480x24", "-nolisten", "tcp"])
        try:
            environment = dict(self.environment, DISPLAY=display)
            base, host = start_on_free_ports(lambda base: HostProcess(
                [HOST_PROGRAM, "-0", "port=%d" % base, "system_tray=false", "vm_enabled=false", "upnp=off",
                 "auth_method=pin"], whole_host_ports(base), environment=environment))
            try:
                host.wait_until_ready(PairingClient(base))
                # The asynchronous log may still be writing the probe's verdict.
                deadline = time.monotonic() + 60
                while not any(text in host.output for text in (FOUND,) + FAILURES) and time.monotonic() < deadline:
                    time.sleep(0.1)
                return host.output
            finally:
                host.stop()
        finally:
            stop_process(xvfb)

    def test_every_start_finds_the_display_and_an_encoder(self):
        for start in range(STARTS):
            with self.subTest(start=start):
                output = self.start_once()
                for failure in FAILURES:
                    self.assertNotIn(failure, output)
                self.assertIn(FOUND, output)


if __name__ == "__main__":
    unittest.main()
