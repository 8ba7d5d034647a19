"""The web client in headless Chromium, served by the real gateway that the
real host starts with browser hosting on and an account in its users
database: sign-in with a wrong and a right password, the host's
applications, settings remembered across a reload without any secret, no
Content-Security-Policy violation on the way, a stream from a host that
offers no clipboard, file transfers, and a stream of the host's desktop
with keyboard, mouse and gamepad input reaching its devices, fullscreen
with the pointer locked, and text pasted onto the host's clipboard; and
the host's reasons for the streams it does not start."""

import json
import math
import os
import shutil
import struct
import subprocess
import threading
import time
import unittest

# First: it puts the tree's other e2e modules on the path.
from web_client_host import GATEWAY, HERE, WebClientHost
from bridge_test import PASSWORD  # noqa: E402
from input_client import DeviceRecord  # noqa: E402
from gateway_harness import certificate_pem, key_pem, make_certificate, spki_hash  # noqa: E402
from web_client import WebClient  # noqa: E402

KEYBOARD = "Keyboard passthrough"
MOUSE = "Mouse passthrough"
ABSOLUTE_MOUSE = "Mouse passthrough (absolute)"
ABSOLUTE_RANGE = (19200, 12000)
PASTE_TEXT = "vom Browser\tins Desktop → ünïcödé 😀"
MANUAL_TEXT = "von Hand: Grüße ½ ✓ 🎮\nzweite Zeile"
CTRL_DOWN_AND_UP = [("KEY_LEFTCTRL", 1), ("KEY_LEFTCTRL", 0)]
CTRL_V = [("KEY_LEFTCTRL", 1), ("KEY_V", 1), ("KEY_V", 0), ("KEY_LEFTCTRL", 0)]
PAD = "Quillmere Host X-Box One (virtual) pad"
TONE_HZ = 480  # a whole period every 100 samples
PREFERENCE_KEYS = ["adaptiveBitrate", "bitrate", "decoderPreference", "fps", "resolution", "version", "videoProfile"]
ADMIN = ("admin", "admin-password-1")


@unittest.skipUnless(shutil.which("chromium") and GATEWAY, "needs Chromium and the built gateway")
class WebClientInChromium(WebClientHost):
    def start_gateway_host(self, *settings, environment=None):
        self.cert_file = os.path.join(self.root, "cert.pem")
        self.key_file = os.path.join(self.root, "key.pem")
        certificate, key = make_certificate()
        with open(self.cert_file, "w", encoding="utf-8") as out:
            out.write(certificate_pem(certificate))
        with open(self.key_file, "w", encoding="utf-8") as out:
            out.write(key_pem(key))
        self.spki = spki_hash(certificate)
        self.start_host_with_gateway(*self.host_settings("browser_tls_mode=manual", "browser_origin=" + self.origin,
                                                         "browser_tls_cert=" + self.cert_file,
                                                         "browser_tls_key=" + self.key_file, *settings),
                                     environment=environment)

    def browser_command(self, script, *arguments):
        return ["node", os.path.join(HERE, script), self.origin + "/", str(self.browser_port), self.spki, *arguments]

    def run_browser(self, script, *arguments):
        return self.run_session(self.browser_command(script, *arguments))

    def test_sign_in_settings_policy_and_a_stream_without_clipboard(self):
        # With the keyboard off the host opens no clipboard session for a stream.
        self.start_gateway_host("keyboard=false",
                                environment={"VELTRANE_TEST_VINPUT_RECORD": os.path.join(self.root, "devices.log")})
        headers = self.wait_for_the_page()
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        seen = self.run_browser("sign_in_session.cjs", "alice", PASSWORD)
        steps = seen["steps"]

        self.assertEqual(steps["loaded"]["status"], "Browser ready", seen)
        self.assertEqual(steps["loaded"]["title"], "Sign in · Quillmere Browser")
        self.assertEqual(steps["loaded"]["preferences"], "Settings apply to this visit until you choose to remember them.")
        self.assertEqual(steps["wrong"]["error"],
                         "Could not sign in. Check your Host streaming username and password, then try again.")
        self.assertEqual(steps["wrong"]["status"], "Sign-in unsuccessful")

        signed_in = steps["signedIn"]
        self.assertEqual(signed_in["view"], "setup", signed_in)
        self.assertEqual(signed_in["title"], "Stream settings · Quillmere Browser")
        self.assertEqual(signed_in["status"], "Signed in · ready to stream")
        self.assertEqual(signed_in["apps"], ["Desktop"])
        self.assertEqual(signed_in["message"], "Choose a desktop or an application available on your Host.")
        self.assertFalse(signed_in["startDisabled"])
        self.assertTrue(signed_in["transfersShown"])
        # The page and every request after it on one HTTP/3 connection, more
        # requests than the connection has stream places open at once.
        self.assertEqual(signed_in["protocols"], ["h3"], signed_in)
        self.assertGreater(signed_in["requests"], 16)

        self.assertEqual(steps["saved"]["message"], "Preferences saved. Changes are saved automatically on this browser.")
        reloaded = steps["reloaded"]
        self.assertEqual(reloaded["view"], "login")
        self.assertEqual(reloaded["message"],
                         "Saved preferences restored. Changes are saved automatically on this browser.")
        self.assertEqual(reloaded["values"], ["1280x720", "30", "prefer-software", "0"])
        self.assertTrue(reloaded["adaptive"] and reloaded["remember"] and reloaded["custom"])
        self.assertEqual([key for key, _ in reloaded["storage"]], ["quillmere.browser.stream-preferences.v1"])
        record = json.loads(reloaded["storage"][0][1])
        self.assertEqual(sorted(record), PREFERENCE_KEYS)
        self.assertEqual(reloaded["sessionStorage"], 0)

        # The stream without "clipboardProtocol" 1 plays with every paste
        # control disabled, and the paste shortcut starts nothing.
        streamed = steps["streamed"]
        self.assertEqual(streamed["status"], "Streaming · WebTransport", (streamed, self.host.output[-3000:]))
        self.assertEqual(streamed["reports"], [
            {"type": "ready", "clipboardProtocol": 0, "clipboardSession": "undefined", "clipboardKey": False},
            {"type": "clipboard-ready", "supported": False}])
        self.assertEqual(streamed["disabled"], {"paste": True, "fullscreen-paste": True, "clipboard-send": True,
                                                "capture": False})
        self.assertEqual(streamed["clipboardStatus"], "")

        # No token (one per sign-in) reaches storage or the console; the page broke no policy.
        self.assertEqual(len(seen["tokens"]), 2, seen["tokens"])
        for token in seen["tokens"]:
            self.assertNotIn(token, json.dumps(reloaded["storage"]) + streamed["storage"])
            self.assertFalse([line for line in seen["console"] if token in line])
        self.assertFalse([line for line in seen["console"]
                          if "csp-violation" in line or "Content Security Policy" in line or "pageerror" in line],
                         seen["console"])

    def test_checked_upload_with_pause_and_an_in_memory_download(self):
        uploads = os.path.join(self.root, "uploads")
        downloads = os.path.join(self.root, "downloads")
        os.makedirs(uploads)
        os.makedirs(downloads)
        upload = os.urandom(5 << 20)
        upload_path = os.path.join(self.root, "random.bin")
        with open(upload_path, "wb") as out:
            out.write(upload)
        download = os.urandom(600000)
        with open(os.path.join(downloads, "report.bin"), "wb") as out:
            out.write(download)
        self.start_gateway_host("file_transfer_enable=true", "file_download_enable=true",
                                  "file_transfer_dir=" + uploads, "file_download_dir=" + downloads)
        self.wait_for_the_page()
        saved_to = os.path.join(self.root, "browser-downloads")
        os.makedirs(saved_to)
        seen = self.run_browser("transfers_session.cjs", "alice", PASSWORD, upload_path, "report.bin", saved_to)
        steps = seen["steps"]

        self.assertEqual(steps["uploaded"]["state"], "complete", steps)
        self.assertRegex(steps["uploaded"]["message"], r"^Uploaded as random.*\.bin — checksum verified\.$")
        saved = [name for name in os.listdir(uploads) if not name.startswith(".")]
        self.assertEqual(len(saved), 1, saved)
        with open(os.path.join(uploads, saved[0]), "rb") as landed:
            self.assertTrue(landed.read() == upload, "the uploaded file differs")
        # Paused and resumed, the upload goes on from the offset the host
        # acknowledged, not from the start (a chunk cut off by the pause may
        # be sent again at its own offset).
        self.assertEqual(steps["paused"]["state"], "paused", steps)
        chunks = seen["chunks"]
        resumed = chunks[steps["chunksBeforeResume"]:]
        self.assertTrue(resumed, chunks)
        self.assertGreaterEqual(resumed[0], steps["paused"]["value"])
        self.assertGreater(resumed[0], 0)
        self.assertEqual(chunks, sorted(chunks))

        self.assertEqual(steps["downloaded"]["state"], "ready", steps)
        self.assertEqual(steps["downloaded"]["message"], "Checksum verified. Choose Save file to hand it to your browser.")
        self.assertEqual(steps["link"], {"name": "report.bin", "text": "Save file"})
        self.assertEqual(steps["saved"]["message"],
                         "Handed to your browser — check Downloads to confirm the local save.")
        self.assertEqual(steps["written"], "completed", steps)
        landed = os.path.join(saved_to, "report.bin")
        deadline = time.monotonic() + 30
        while not (os.path.exists(landed) and os.path.getsize(landed) == len(download)):
            self.assertLess(time.monotonic(), deadline, os.listdir(saved_to))
            time.sleep(0.1)
        with open(landed, "rb") as kept:
            self.assertTrue(kept.read() == download, "the downloaded file differs")
        self.assertFalse([line for line in seen["console"] if "Content Security Policy" in line or "pageerror" in line],
                         seen["console"])

    def test_stream_with_sound_input_paste_and_sizing(self):
        devices = DeviceRecord(os.path.join(self.root, "devices.log"))
        self.start_gateway_host(environment={"VELTRANE_TEST_VINPUT_RECORD": devices.path})
        self.wait_for_the_page()
        self.play_tone()
        browser = subprocess.Popen(self.browser_command("stream_session.cjs", "alice", PASSWORD, PASTE_TEXT, MANUAL_TEXT),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(browser.kill)
        # At each checkpoint the session waits, still streaming, while the
        # host's devices and clipboard are read here; a line lets it go on.
        checkpoints = {
            "manual-paste": lambda: (self.host_clipboard(), paste_keys(devices, 6)),
            "paste": lambda: (self.host_clipboard(), self.devices_after_input(devices)),
            "pad-held": lambda: devices.wait_for(lambda r: south(r) == [1]),
            "blurred": lambda: devices.wait_for(lambda r: south(r)[:3] == [1, 0, 1]),
        }
        observed = {}
        while True:
            message = json.loads(browser.stdout.readline() or "{}")
            if "checkpoint" not in message:
                seen = message
                break
            observed[message["checkpoint"]] = checkpoints[message["checkpoint"]]()
            browser.stdin.write("\n")
            browser.stdin.flush()
        browser.stdin.close()
        stderr = browser.stderr.read()
        browser.wait(60)
        self.assertTrue(seen, stderr[-3000:])
        self.assertNotIn("failure", seen, seen.get("failure", "") + "\n" + json.dumps(seen.get("steps"))
                         + "\n" + self.host.output[-3000:])
        steps = seen["steps"]
        self.assertTrue(steps["preset"])
        self.assertEqual(steps["started"]["status"], "Streaming · WebTransport", (steps, self.host.output[-3000:]))
        self.assertRegex(steps["stats"]["codec"], r"^avc1\.", steps)
        # The decoder choice left at its default.
        self.assertEqual(steps["stats"]["mode"], "automatic (hardware first)", steps["stats"])
        # The player's default width fits the window, not the smallest width.
        self.assertGreater(steps["box"]["width"], 640, steps["box"])
        self.assert_desktop_colour(steps["picture"])

        keys, buttons, position, _ = observed["paste"][1]
        # Pressed (the host may repeat a held key) and let go.
        self.assertEqual((keys[:1], set(keys[:-1]), keys[-1:]), ([1], {1}, [0]), keys)
        self.assertEqual(buttons, [1, 0], self.host.output[-3000:])
        # The press landed where the canvas was clicked.
        for got, fraction, extent in zip(position, steps["clickAt"], ABSOLUTE_RANGE):
            self.assertLess(abs(got - fraction * extent), extent * 0.02, (position, steps["clickAt"]))

        # The tone played into the host's sink reached the worklet.
        tone = steps["tone"]
        self.assertGreater(tone["rms"], 0.2, tone)
        self.assertLess(abs(tone["frequency"] - TONE_HZ), 10, tone)

        # A window resize refits the default width: lower, then back.
        before, lowered, restored = steps["refit"]
        self.assertLess(lowered, before - 100, steps["refit"])
        self.assertEqual(restored, before, steps["refit"])

        # Smaller and Larger scale the width by 0.85 and 1.15, never past the container.
        sizes = steps["sizes"]
        for (before, _), (after, container), factor in zip(sizes, sizes[1:], (0.85, 1.15, 1.15)):
            self.assertLessEqual(abs(after - min(container, max(320, round(before * factor)))), 1, sizes)
        self.assertEqual(sizes[-1][0], sizes[-1][1], sizes)

        # Fullscreen from the toolbar: the stage fills the screen with the
        # pointer locked on the canvas, asked for once each in that click.
        # The page's shortcut left both, and nothing asked for them again
        # through the rest of the run (pastes, focus loss).
        self.assertEqual(steps["windowed"]["requests"], {"pointerLock": 0, "fullscreen": 0}, steps["windowed"])
        self.assertEqual((steps["fullscreen"]["fullscreen"], steps["fullscreen"]["locked"]),
                         ("player-stage", "stream-canvas"), steps["fullscreen"])
        self.assertEqual(steps["fullscreen"]["capture"], "Release mouse")
        self.assertEqual(steps["fullscreen"]["requests"], {"pointerLock": 1, "fullscreen": 1})
        for left in (steps["leftFullscreen"], steps["finalModes"]):
            self.assertEqual((left["fullscreen"], left["locked"], left["capture"]), (None, None, "Capture mouse"), left)
            self.assertEqual(left["requests"], {"pointerLock": 1, "fullscreen": 1}, left)

        # The manual path: with the clipboard refused, "Paste text" opened
        # the text field with the refusal, and "Use this text" sent what
        # was typed there onto the desktop's clipboard, pressing Ctrl+V.
        self.assertEqual(steps["refused"], {
            "text": "Clipboard permission was denied. Edit or paste the text below, then choose Use this text.",
            "tone": "error", "fallbackOpen": True, "focused": "clipboard-text"})
        self.assertEqual((steps["manual"]["text"], steps["manual"]["tone"]), ("Paste sent to Host.", "ready"), steps)
        manual_clipboard, manual_keys = observed["manual-paste"]
        self.assertEqual(manual_clipboard.decode(), MANUAL_TEXT)
        # Ctrl first went down and up with the fullscreen shortcut, which let it go.
        self.assertEqual(manual_keys, CTRL_DOWN_AND_UP + CTRL_V)

        # "Paste text" from the browser's clipboard did the same.
        self.assertEqual(steps["pasted"], "Paste sent to Host.", steps)
        host_clipboard, (*_, both_pastes) = observed["paste"]
        self.assertEqual(host_clipboard.decode(), PASTE_TEXT)
        self.assertEqual(both_pastes, CTRL_DOWN_AND_UP + CTRL_V * 2)

        # The clipboard session reached the page, its key did not.
        self.assertEqual(steps["reports"], [
            {"type": "ready", "clipboardProtocol": 1, "clipboardSession": "string", "clipboardKey": False},
            {"type": "clipboard-ready", "supported": True}])

        # The pad's button, still held in the page, was let go by the host at
        # the blur's "reset" and pressed again by the next state.
        self.assertTrue(observed["pad-held"], south(devices))
        self.assertTrue(observed["blurred"], south(devices))

        self.assertEqual(steps["disconnected"]["view"], "setup", steps)
        self.assertEqual(steps["disconnected"]["status"], "Disconnected", steps)
        self.assertEqual(steps["restart"]["ok"], True, steps["restart"])
        token = seen["tokens"][-1]
        self.assertFalse([line for line in seen["console"] if token in line])
        self.assertFalse([line for line in seen["console"]
                          if "csp-violation" in line or "Content Security Policy" in line or "pageerror" in line],
                         seen["console"])

    def test_refusals_name_the_hosts_reason(self):
        marks = os.path.join(self.root, "sleeper.log")
        apps = [{"name": "Desktop"},
                {"name": "Sleeper", "cmd": "sleep 600", "prep-cmd": [
                    {"do": 'sh -c "echo prepared >> %s"' % marks, "undo": 'sh -c "echo undone >> %s"' % marks}]},
                # Single quotes are no quotes to the host: sh gets "'exit" and ends with code 2.
                {"name": "Broken", "prep-cmd": [{"do": "sh -c 'exit 0'"}]}]
        with open(os.path.join(self.root, "config", "veltrane", "apps.json"), "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": apps}, out)
        self.start_gateway_host()
        self.wait_for_the_page()
        created = WebClient(self.base_port + 1).post("/api/password", {
            "newUsername": ADMIN[0], "newPassword": ADMIN[1], "confirmNewPassword": ADMIN[1]})
        self.assertEqual(created.status, 200, created)
        seen = self.run_browser("refusals_session.cjs", "alice", PASSWORD, "bob",
                                "https://127.0.0.1:%d" % (self.base_port + 1), *ADMIN)
        steps = seen["steps"]
        self.assertEqual(steps["first"]["status"], "Streaming · WebTransport", (steps, self.host.output[-3000:]))

        # Each refusal in the host's own words, and what to do about it.
        for step, explanation in (
                ("otherClient", "The Host says “Host already has an active or starting client”. Another device is "
                                "streaming from this Host or starting a stream; try again once it has finished."),
                ("anotherApp", "The Host says “Another application is running; resume that application first”. "
                               "Starting “Sleeper” resumes it. To start a different application, first end "
                               "“Sleeper” with “Stop the running application” on the Host’s Applications page."),
                ("prepFailed", "The Host says “Application failed to start: preparation command [sh -c 'exit 0'] "
                               "failed with code [2]”. Check the application’s commands on the Host’s Applications "
                               "page, then try again: they run without a shell, split at spaces, and only double "
                               "quotes keep words together.")):
            with self.subTest(step):
                self.assertEqual((steps[step]["view"], steps[step]["explanation"]), ("recovery", explanation),
                                 (steps[step], self.host.output[-2000:]))

        # Starting the running application resumed it; it ran (and its undo
        # command with it) only when the admin page stopped it.
        self.assertEqual(steps["resumed"]["status"], "Streaming · WebTransport", steps["resumed"])
        self.assertEqual(self.host.output.count("Executing: [sleep 600]"), 1, self.host.output[-3000:])
        self.assertEqual(steps["stopped"]["state"], "ok", steps["stopped"])
        with open(marks, encoding="utf-8") as ran:
            self.assertEqual(ran.read().split(), ["prepared", "undone"])

    def host_clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=60,
                              env=dict(os.environ, **self.desktop.environment)).stdout

    def play_tone(self):
        """A sine at TONE_HZ, half of full scale, played into the host's sink
        once the host has made it, until the test ends."""
        stop = threading.Event()
        environment = dict(os.environ, **self.desktop.environment)
        period = [round(16383 * math.sin(2 * math.pi * index * TONE_HZ / 48000)) for index in range(48000 // TONE_HZ)]
        second = b"".join(struct.pack("<hh", value, value) for value in period) * TONE_HZ

        def play():
            while not stop.is_set():
                sinks = subprocess.run(["pactl", "list", "short", "sinks"], env=environment, capture_output=True, text=True)
                if "sink-veltrane-stereo" in sinks.stdout:
                    break
                stop.wait(0.1)
            if stop.is_set():
                return
            player = subprocess.Popen(["pacat", "--device=sink-veltrane-stereo", "--format=s16le", "--rate=48000",
                                       "--channels=2", "--latency-msec=50"], env=environment, stdin=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            try:
                while not stop.is_set():
                    player.stdin.write(second)
            except (BrokenPipeError, ValueError):
                pass
            finally:
                player.kill()
                player.wait()
                try:
                    player.stdin.close()
                except BrokenPipeError:
                    pass
        thread = threading.Thread(target=play, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 30)
        self.addCleanup(stop.set)

    def devices_after_input(self, devices):
        """The key A's and the left button's values, the absolute position
        the pointer had when the button went down, and the Ctrl and V keys."""

        def key_a(record):
            return [value for kind, code, value in record.events(KEYBOARD) if (kind, code) == ("EV_KEY", "KEY_A")]

        def left(record):
            return [value for kind, code, value in record.events(MOUSE) if (kind, code) == ("EV_KEY", "BTN_LEFT")]

        devices.wait_for(lambda r: len(key_a(r)) >= 2 and len(left(r)) >= 2 and len(paste_key_changes(r)) >= 10)
        position = [None, None]
        for line in devices.lines():
            if len(line) != 4:
                continue
            name, kind, code, value = line
            if name == ABSOLUTE_MOUSE and kind == "EV_ABS" and code in ("ABS_X", "ABS_Y"):
                position[code == "ABS_Y"] = int(value)
            if name == MOUSE and (kind, code, value) == ("EV_KEY", "BTN_LEFT", "1"):
                break
        return key_a(devices), left(devices), position, paste_key_changes(devices)


def paste_key_changes(record):
    """Ctrl and V going down and up, without the keyboard's repeats of the keys held down."""
    return record.key_changes(KEYBOARD, ("KEY_LEFTCTRL", "KEY_V"))


def paste_keys(record, count):
    record.wait_for(lambda r: len(paste_key_changes(r)) >= count)
    return paste_key_changes(record)


def south(record):
    """The pad's A button, in the order the host pressed and let it go."""
    return [value for kind, code, value in record.events(PAD) if (kind, code) == ("EV_KEY", "BTN_SOUTH")]


if __name__ == "__main__":
    unittest.main()
