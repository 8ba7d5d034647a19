"""The real host with browser hosting on, starting the real gateway on a free
port of loopback, under a private desktop of one known colour; and the
Chromium sessions that drive its web client, each printing one JSON object
of what it saw."""

import json
import os
import ssl
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "e2e"))
sys.path.insert(0, os.path.join(TESTS, "program"))

from bridge_test import BridgeHost  # noqa: E402
from gateway_harness import free_port  # noqa: E402

GATEWAY = os.environ.get("QUILLMERE_BROWSER")
# The desktop's colour as the page shows it: (32, 160, 96) itself, or (21,
# 144, 96) where the decoder reads the picture's range differently for want
# of a colour description; a few steps per channel either way.
DESKTOP_COLOUR = "#20A060"
STREAMED_COLOURS = ((32, 160, 96), (21, 144, 96))
COLOUR_TOLERANCE = 12


def unverified_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class WebClientHost(BridgeHost):
    desktop_colour = DESKTOP_COLOUR

    def setUp(self):
        super().setUp()
        self.browser_port = free_port()
        self.origin = "https://127.0.0.1:%d" % self.browser_port

    def start_host_with_gateway(self, *settings, environment=None):
        """The host with `settings`, its gateway listening on browser_port."""
        self.start_host(*settings, "browser_port=%d" % self.browser_port, "browser_executable=" + GATEWAY,
                        environment=environment)

    def wait_for_the_page(self, context=None):
        """The web client's reply headers, once the gateway serves it over
        TLS as `context` (by default, any certificate) accepts."""
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(self.origin + "/", context=context or unverified_context(),
                                            timeout=5) as reply:
                    return reply.headers
            except OSError as failure:
                self.assertLess(time.monotonic(), deadline, "%s\n%s" % (failure, self.host.output))
                time.sleep(0.2)

    def run_session(self, command, environment=None):
        """What the Chromium session run by `command` saw, failing the test when it failed."""
        done = subprocess.run(command, capture_output=True, text=True, timeout=400,
                              env=dict(os.environ, **(environment or {})))
        self.assertTrue(done.stdout.strip(), done.stderr[-3000:])
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertNotIn("failure", seen, seen.get("failure", "") + "\n" + self.host.output[-3000:])
        return seen

    def assert_desktop_colour(self, picture):
        self.assertTrue(any(all(abs(got - wanted) < COLOUR_TOLERANCE for got, wanted in zip(picture["colour"], colour))
                            for colour in STREAMED_COLOURS), picture)
