"""The web client's page fits the window: at 1280x720 and 1920x1080 nothing
reaches past the right edge, so the page never scrolls sideways."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from gateway_harness import BridgeStandIn, Workspace, manual_gateway, spki_hash

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe", "layout_probe.cjs")


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node"), "Chromium or Node is not installed")
class WebClientLayout(unittest.TestCase):
    def test_nothing_overflows_the_window(self):
        workspace = Workspace()
        bridge = BridgeStandIn()
        gateway, port, certificate = manual_gateway(workspace, bridge)
        try:
            self.assertTrue(gateway.wait_for_line("(HTTPS + HTTP/3)"), gateway.log())
            screenshots = os.environ.get("VELTRANE_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="web-client-screenshots-")
            os.makedirs(screenshots, exist_ok=True)
            job = {"port": port, "spki": spki_hash(certificate), "sizes": [[1280, 720], [1920, 1080]],
                   "userData": tempfile.mkdtemp(prefix="layout-probe-", dir=workspace.path), "screenshots": screenshots}
            done = subprocess.run(["node", PROBE, json.dumps(job)], capture_output=True, text=True, timeout=300)
            lines = [line for line in done.stdout.splitlines() if line.startswith("[")]
            self.assertTrue(lines, done.stderr[-3000:])
            for result in json.loads(lines[-1]):
                self.assertNotIn("error", result, result)
                self.assertEqual((result["scrollWidth"], result["past"]), (result["clientWidth"], []), (result["size"], result["view"]))
        finally:
            gateway.stop()
            bridge.close()
            workspace.close()


if __name__ == "__main__":
    unittest.main()
