"""A streaming client's input acting on the host program's virtual devices.

The host runs with its test hooks: its uinput devices are recorded to a
file (VELTRANE_TEST_VINPUT_RECORD) and its DualSense pads reach this test's
uhid stand-in over a socket (VELTRANE_TEST_UHID_SOCKET). Once video flows the
client sends input messages (0x0206): on the encrypted control stream, and
in the legacy sealed form on a plain one; the recorded devices show key A
down and up, a burst of relative moves as their sum, the stream's centre on
the absolute pointer and a pad state's button. With "gamepad=ds5" the client
hears the pad's two sensor requests and a rumble that an output report from
the uhid stand-in asks for.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import input_client as client_input  # noqa: E402
from host_session import STREAM_KEY, STREAM_KEY_ID, HostSession  # noqa: E402

MOUSE = "Mouse passthrough"
POINTER = "Mouse passthrough (absolute)"
KEYBOARD = "Keyboard passthrough"
XBOX_PAD = "Quillmere Host X-Box One (virtual) pad"
DUALSENSE = b"Quillmere Host PS5 (virtual) pad"
VK_A = 0x41
A_BUTTON = 0x1000


class RecordedInputSession(HostSession):
    def start_recorded_host(self, *settings):
        self.devices = client_input.DeviceRecord(os.path.join(self.root, "devices.log"))
        self.uhid = client_input.UhidKernel(os.path.join(self.root, "uhid.sock"))
        self.addCleanup(self.uhid.close)
        self.start_host(*settings, environment={"VELTRANE_TEST_VINPUT_RECORD": self.devices.path,
                                                "VELTRANE_TEST_UHID_SOCKET": self.uhid.path})
        self.legacy = client_input.LegacyInput(STREAM_KEY, STREAM_KEY_ID)

    def send_input(self, packet):
        body = packet if self.key else self.legacy.seal(packet)
        self.assertTrue(self.send_control(client_input.IDX_INPUT_DATA, body), self.host.output)


class HostInput(RecordedInputSession):
    def check_input_reaches_the_devices(self):
        self.start_stream()
        self.send_input(client_input.key_down(VK_A))
        self.send_input(client_input.key_up(VK_A))
        for _ in range(20):
            self.send_input(client_input.relative_move(3, -2))
        self.send_input(client_input.absolute_position(640, 360, 1280, 720))
        self.send_input(client_input.pad_state(0, 1, buttons=A_BUTTON))

        def keys(record):
            return [e for e in record.events(KEYBOARD) if e[:2] == ("EV_KEY", "KEY_A")]

        def moved(record, axis):
            return sum(value for kind, code, value in record.events(MOUSE) if (kind, code) == ("EV_REL", axis))

        self.assertTrue(self.devices.wait_for(lambda r: moved(r, "REL_X") == 60 and moved(r, "REL_Y") == -40),
                        self.host.output)
        # The start's nudge there and back adds nothing.
        self.assertTrue(self.devices.wait_for(lambda r: ("EV_KEY", "KEY_A", 0) in keys(r)), self.host.output)
        self.assertEqual(self.devices.key_changes(KEYBOARD, ("KEY_A",)), [("KEY_A", 1), ("KEY_A", 0)])
        self.assertTrue(self.devices.wait_for(lambda r: ("EV_ABS", "ABS_X", 9600) in r.events(POINTER)))
        self.assertIn(("EV_ABS", "ABS_Y", 6000), self.devices.events(POINTER))
        self.assertTrue(self.devices.wait_for(lambda r: ("EV_KEY", "BTN_SOUTH", 1) in r.events(XBOX_PAD)),
                        self.host.output)
        self.cancel_stream()

    def test_input_on_the_encrypted_control_stream(self):
        self.key = STREAM_KEY
        self.start_recorded_host("lan_encryption_mode=2")
        self.check_input_reaches_the_devices()
        self.assertNotIn("Unable to create virtual mouse", self.host.output)

    def test_legacy_sealed_input_on_a_plain_control_stream(self):
        self.start_recorded_host()
        self.check_input_reaches_the_devices()


class DualSenseFeedback(RecordedInputSession):
    def test_sensor_requests_and_rumble_reach_the_client(self):
        self.key = STREAM_KEY
        self.start_recorded_host("lan_encryption_mode=2", "gamepad=ds5")
        self.start_stream()
        self.send_input(client_input.pad_state(0, 1, buttons=A_BUTTON))
        pad = self.uhid.device_named(DUALSENSE)
        self.assertIsNotNone(pad, self.host.output)

        heard = []
        deadline = time.monotonic() + 60
        while len([f for f in heard if f[0] == "motion"]) < 2 and time.monotonic() < deadline:
            heard += client_input.feedback(self.control_messages(0.5))
        self.assertEqual([f for f in heard if f[0] == "motion"], [("motion", 0, 100, 1), ("motion", 0, 100, 2)])

        # The game's rumble: both motors, in the Bluetooth output report form.
        report = bytearray(78)
        report[0], report[1] = 0x31, 0x02
        report[2], report[4], report[5] = 0x01, 128, 255
        client_input.UhidKernel.send_output_report(pad, bytes(report))
        deadline = time.monotonic() + 60
        while not any(f[0] == "rumble" for f in heard) and time.monotonic() < deadline:
            heard += client_input.feedback(self.control_messages(0.5))
        self.assertIn(("rumble", 0, 65535, 32896), heard, self.host.output)
        self.cancel_stream()


if __name__ == "__main__":
    unittest.main()
