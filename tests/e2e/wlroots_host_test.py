"""The host program itself on a wlroots desktop (headless sway): its capture
probe finds the screencopy back-end, and the display it makes spans the
desktop of both outputs. Sway offers shared-memory frames only, which the
host does not capture, so no stream is set up here.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import HostProcess, free_base_port  # noqa: E402
from private_sway import PrivateSway  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")


class HostOnWlroots(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wlroots-host-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.sway = PrivateSway(self.root)
        self.addCleanup(self.sway.stop)
        config = os.path.join(self.root, "config")
        os.makedirs(os.path.join(config, "veltrane"))
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=config, HOME=self.root,
                                XDG_RUNTIME_DIR=os.path.join(self.root, "run"), **self.sway.environment)
        os.makedirs(self.environment["XDG_RUNTIME_DIR"], mode=0o700)
        for name in ("XDG_CONFIG_HOME", "DISPLAY", "QUILLMERE_SUPERVISOR_FD", "PULSE_SERVER"):
            self.environment.pop(name, None)

    def test_the_capture_probe_finds_wlroots_and_the_display_spans_the_desktop(self):
        base_port = free_base_port()
        host = HostProcess([HOST_PROGRAM, "-0", "port=%d" % base_port, "system_tray=false", "vm_enabled=false",
                            "upnp=off", "min_log_level=debug"], [base_port], environment=self.environment)
        host.start()
        self.addCleanup(host.stop)
        at = host.wait_for("[wlgrab] -------- Start of Wayland monitor list --------")
        at = host.wait_for("[wlgrab] Monitor 0 is HEADLESS-1: ", after=at)
        at = host.wait_for("[wlgrab] Monitor 1 is HEADLESS-2: ", after=at)
        at = host.wait_for("Screencasting with Wayland's protocol", after=at)
        host.wait_for("[wlgrab] Desktop Resolution: 3200x1080", after=at)
        self.assertNotIn("Unable to initialize capture method", host.output)
        self.assertNotIn("kmsgrab", host.output)


if __name__ == "__main__":
    unittest.main()
