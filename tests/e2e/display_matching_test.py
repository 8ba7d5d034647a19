"""Display matching against the host itself on an X server whose modes
really switch (Xorg with the dummy driver, which needs root).

The host (VELTRANE_HOST) runs with its own configuration directory under the
private X server; a client paired by the console PIN reads the display's
60 Hz modes, switches the mode, and launches tied to the matched display.
xrandr reads the display independently of the host.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host_process import HostProcess, start_on_free_ports, whole_host_ports  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from pairing_test import console_pin_pairing  # noqa: E402
from private_desktop import PrivateXorg  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_HOST")
HEX64 = re.compile(r"^[0-9a-f]{64}$")
LAUNCH_CHANGED = "The matched Host display changed before streaming. Recheck Display Setup and try again."
RESUME_CHANGED = "The matched Host display changed before resuming. Recheck Display Setup and try again."
OWNED = "Another stream, pending connection or VM owns capture. Its display will not be changed."
# What the per-stream display configuration logs when it runs for a client
# that did not ask for its settings to be optimised.
CONFIGURED = "configured to change resolution automatically"
PING_TIMEOUT_MS = 8000


def dummy_xorg_usable():
    return os.geteuid() == 0 and shutil.which("Xorg") and os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")


@unittest.skipUnless(dummy_xorg_usable(), "Xorg with the dummy driver needs root and xserver-xorg-video-dummy")
class DisplayMatchingOnTheHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="display-matching-e2e-")
        cls.xorg = PrivateXorg(cls.root)
        try:
            cls.start_host()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_host(cls):
        config = os.path.join(cls.root, "config", "veltrane")
        os.makedirs(config)
        os.makedirs(os.path.join(cls.root, "home"))
        with open(os.path.join(config, "apps.json"), "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}]}, out)
        cls.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(cls.root, "config"),
                               HOME=os.path.join(cls.root, "home"), **cls.xorg.environment)
        for name in ("XDG_CONFIG_HOME", "QUILLMERE_SUPERVISOR_FD", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            cls.environment.pop(name, None)

        def host_process(base_port):
            command = [HOST_PROGRAM, "-0", "port=%d" % base_port, "system_tray=false", "vm_enabled=false",
                       "auth_method=pin", "upnp=off", "ping_timeout=%d" % PING_TIMEOUT_MS,
                       "dd_configuration_option=verify_only", "dd_resolution_option=auto"]
            return HostProcess(command, whole_host_ports(base_port), environment=cls.environment)
        cls.base_port, cls.host = start_on_free_ports(host_process)
        cls.client = PairingClient(cls.base_port, uniqueid="MATCHING-CLIENT")
        cls.host.wait_until_ready(cls.client)
        if console_pin_pairing(cls.host, cls.client, "7373").findtext("paired") != "1":
            raise RuntimeError("pairing failed:\n" + cls.host.output)
        cls.host_uuid = cls.client.server_info().findtext("uniqueid")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "host", None):
            cls.host.stop()
        cls.xorg.stop()
        shutil.rmtree(cls.root, True)

    def setUp(self):
        self.xrandr("--output", "DUMMY0", "--mode", "1920x1080")
        self.wait_for(lambda: self.xrandr_view() == ("1920 x 1080", "1920x1080+0+0"))
        self.addCleanup(self.client.get, "/cancel", https=True)

    # Helpers -----------------------------------------------------------------

    def xrandr(self, *arguments):
        return subprocess.run(["xrandr", *arguments], env=self.environment, capture_output=True, text=True).stdout

    def xrandr_view(self):
        """(screen size, DUMMY0's geometry) as xrandr reads them."""
        text = self.xrandr()
        screen = re.search(r"current (\d+ x \d+)", text)
        output = re.search(r"DUMMY0 connected (?:primary )?(\d+x\d+\+\d+\+\d+)", text)
        return (screen.group(1) if screen else None, output.group(1) if output else None)

    def xrandr_60hz_modes(self):
        """DUMMY0's modes with a rate from 59.5 up to 60.5 Hz, by xrandr's own listing."""
        modes = set()
        listing = self.xrandr().split("DUMMY0 connected", 1)[1]
        for line in listing.splitlines()[1:]:
            found = re.match(r"^\s+(\d+)x(\d+)\S*\s+(.*)$", line)
            if not found:
                break
            rates = [float(rate) for rate in re.findall(r"(\d+\.\d+)", found.group(3))]
            width, height = int(found.group(1)), int(found.group(2))
            if any(59.5 <= rate < 60.5 for rate in rates) and 320 <= width <= 16384 and 200 <= height <= 16384:
                modes.add((width, height))
        return modes

    def wait_for(self, condition, limit=30):
        deadline = time.monotonic() + limit
        while not condition():
            self.assertLess(time.monotonic(), deadline, "condition not reached")
            time.sleep(0.05)

    def state(self):
        """The display state once capture start-up no longer holds its lock."""
        found = {}

        def settled():
            found["state"], found["reply"] = self.client.display_matching()
            return found["state"].get("code") != "busy"

        self.wait_for(settled, 60)
        self.assertEqual(found["reply"].status, 200)
        return found["state"]

    def request(self, state, width, height):
        return {"protocol": 1, "host_uuid": self.host_uuid, "device_id": state["device_id"],
                "revision": state["revision"], "width": width, "height": height, "refresh": 60}

    def launch(self, path, mode, display_match=None):
        query = {"appid": self.desktop_id(), "rikey": "00112233445566778899AABBCCDDEEFF", "rikeyid": "1",
                 "mode": mode, "localAudioPlayMode": "0"}
        if display_match is not None:
            query["displaymatch"] = display_match
        mark = len(self.host.output)
        return self.client.get_xml(path, query, https=True), mark

    def desktop_id(self):
        return self.client.app_list().find("App").findtext("ID")

    # Tests -------------------------------------------------------------------

    def test_the_state_lists_the_60hz_modes_xrandr_reads(self):
        state, reply = self.client.display_matching()
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Type"), "application/json")
        self.assertEqual(reply.header("Cache-Control"), "no-store")
        self.assertEqual(reply.header("Content-Length"), str(len(reply.body)))
        self.assertTrue(reply.closed, "the connection ends with the reply")
        self.assertNotIn(b" ", reply.body, "compact JSON")
        if state.get("code") == "busy":
            state = self.state()

        self.assertEqual((state["status"], state["available"], state["busy"], state["protocol"]), (True, True, False, 1))
        self.assertRegex(state["device_id"], r"^x11:DUMMY0:\d+$")
        self.assertEqual(state["name"], "DUMMY0")
        self.assertEqual(state["host_uuid"], self.host_uuid)
        self.assertEqual(state["message"], "")
        self.assertEqual(state["current"], {"width": 1920, "height": 1080, "refresh": 60})
        self.assertRegex(state["capabilities"], HEX64)
        self.assertRegex(state["revision"], HEX64)

        modes = [(mode["width"], mode["height"]) for mode in state["modes"]]
        self.assertEqual(modes, sorted(set(modes)), "ascending, each once")
        self.assertEqual({mode["refresh"] for mode in state["modes"]}, {60})
        self.assertEqual(set(modes), self.xrandr_60hz_modes())
        self.assertEqual(modes.count((1920, 1080)), 1, "59.96 and 59.94 Hz are one mode")
        for only_faster in ((1152, 864), (720, 400)):  # built in at 75 and 85 Hz only
            self.assertNotIn(only_faster, modes)

    def test_a_listed_mode_is_switched_to_and_a_stale_revision_moves_nothing(self):
        first = self.state()
        matched, reply = self.client.match_display(self.request(first, 1280, 720))
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.closed)
        self.assertEqual(reply.header("Cache-Control"), "no-store")
        self.assertEqual((matched["status"], matched["matched"], matched["changed"]), (True, True, True), matched)
        self.assertEqual(matched["current"], {"width": 1280, "height": 720, "refresh": 60})
        self.assertEqual(self.xrandr_view(), ("1280 x 720", "1280x720+0+0"))

        again, _ = self.client.match_display(self.request(self.state(), 1280, 720))
        self.assertEqual((again["matched"], again["changed"]), (True, False), again)

        stale, _ = self.client.match_display(self.request(first, 1920, 1080))
        self.assertEqual((stale["status"], stale["code"]), (False, "changed"), stale)
        self.assertEqual(self.xrandr_view(), ("1280 x 720", "1280x720+0+0"))

    def test_what_a_browser_page_could_send_gets_an_empty_400(self):
        valid = json.dumps(self.request(self.state(), 1280, 720))
        cases = [
            ("an Origin header", {"Origin": "https://example.invalid"}, valid),
            ("a Sec-Fetch-Site header", {"Sec-Fetch-Site": "same-origin"}, valid),
            ("a charset on the type", {"Content-Type": "application/json; charset=utf-8"}, valid),
            ("a body of 4097 bytes", {}, valid.ljust(4097)),
        ]
        for what, headers, body in cases:
            with self.subTest(what):
                _, reply = self.client.match_display(None, headers=headers, body=body.encode())
                self.assertEqual((reply.status, reply.body, reply.header("Content-Length")), (400, b"", "0"))
                self.assertTrue(reply.closed)
        self.assertEqual(self.xrandr_view(), ("1920 x 1080", "1920x1080+0+0"))

        # 4096 bytes still pass; text that is no JSON is a refusal of the request.
        at_limit, reply = self.client.match_display(None, body=json.dumps(self.request(self.state(), 1920, 1080)).ljust(4096).encode())
        self.assertEqual((reply.status, at_limit["matched"], at_limit["changed"]), (200, True, False), at_limit)
        refused, reply = self.client.match_display(None, body=b"not json")
        self.assertEqual((reply.status, refused["status"], refused["code"]), (200, False, "invalid_request"))

        # Pre-authentication keeps clients without certificate or token out.
        for method in ("GET", "POST"):
            stranger = self.client.request(method, "/api/display-matching", https=True, with_certificate=False,
                                           headers={"Content-Type": "application/json"}, body=valid)
            self.assertEqual(stranger.status, 200)
            self.assertEqual(stranger.xml().attrib, {"status_code": "401", "status_message": "Client certificate required"})

    def test_a_launch_tied_to_the_matched_display_skips_the_display_configuration(self):
        state = self.state()
        launched, first_mark = self.launch("/launch", "1920x1080x60", state["device_id"])
        self.assertEqual(launched.findtext("gamesession"), "1", self.host.output[first_mark:])

        # While the launch waits for its client the display is owned.
        pending = self.state()
        self.assertTrue(pending["busy"])
        same, _ = self.client.match_display(self.request(pending, 1920, 1080))
        self.assertEqual((same["matched"], same["changed"]), (True, False), same)
        other, _ = self.client.match_display(self.request(pending, 1280, 720))
        self.assertEqual((other["code"], other["message"]), ("busy", OWNED))
        self.assertEqual(self.xrandr_view(), ("1920 x 1080", "1920x1080+0+0"))

        # Once the launch expires the application still runs, so it may be resumed.
        self.wait_for(lambda: not self.state()["busy"], PING_TIMEOUT_MS / 1000 + 60)
        resumed, _ = self.launch("/resume", "1280x720x60", state["device_id"])
        self.assertEqual(resumed.attrib, {"status_code": "409", "status_message": RESUME_CHANGED})
        self.assertEqual(resumed.findtext("resume"), "0")
        self.assertEqual(self.client.get_xml("/cancel", https=True).findtext("cancel"), "1")

        refused, _ = self.launch("/launch", "1280x720x60", state["device_id"])
        self.assertEqual(refused.attrib, {"status_code": "409", "status_message": LAUNCH_CHANGED})
        self.assertEqual(refused.findtext("gamesession"), "0")

        # Without a matched display the launch configures the display for the
        # stream. The host logs in order, so once that line is out, any the
        # launches above had logged would be out too.
        plain, mark = self.launch("/launch", "1920x1080x60")
        self.assertEqual(plain.findtext("gamesession"), "1", self.host.output[mark:])
        self.host.wait_for(CONFIGURED, after=mark)
        self.assertEqual(self.host.output[first_mark:].count(CONFIGURED), 1, self.host.output[first_mark:])


if __name__ == "__main__":
    unittest.main()
