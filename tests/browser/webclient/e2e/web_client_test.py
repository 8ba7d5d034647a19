"""The web client in headless Chromium, served by the real gateway that the
real host starts with browser hosting on and an account in its users
database: sign-in with a wrong and a right password, the host's
applications, settings remembered across a reload without any secret, and
no Content-Security-Policy violation on the way."""

import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "e2e"))
sys.path.insert(0, os.path.join(TESTS, "program"))

from bridge_test import PASSWORD, BridgeHost  # noqa: E402
from gateway_harness import certificate_pem, free_port, key_pem, make_certificate, spki_hash  # noqa: E402

GATEWAY = os.environ.get("QUILLMERE_BROWSER")
PREFERENCE_KEYS = ["adaptiveBitrate", "bitrate", "decoderPreference", "fps", "resolution", "version", "videoProfile"]


@unittest.skipUnless(shutil.which("chromium") and GATEWAY, "needs Chromium and the built gateway")
class WebClientInChromium(BridgeHost):
    def start_gateway_host(self, *settings):
        self.cert_file = os.path.join(self.root, "cert.pem")
        self.key_file = os.path.join(self.root, "key.pem")
        certificate, key = make_certificate()
        with open(self.cert_file, "w", encoding="utf-8") as out:
            out.write(certificate_pem(certificate))
        with open(self.key_file, "w", encoding="utf-8") as out:
            out.write(key_pem(key))
        self.spki = spki_hash(certificate)
        self.browser_port = free_port()
        self.origin = "https://127.0.0.1:%d" % self.browser_port
        self.start_host(*self.host_settings("browser_tls_mode=manual", "browser_origin=" + self.origin,
                                            "browser_tls_cert=" + self.cert_file, "browser_tls_key=" + self.key_file,
                                            "browser_port=%d" % self.browser_port, "browser_executable=" + GATEWAY,
                                            *settings))

    def wait_for_the_page(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(self.origin + "/", context=context, timeout=5) as reply:
                    return reply.headers
            except OSError:
                self.assertLess(time.monotonic(), deadline, self.host.output)
                time.sleep(0.2)

    def run_browser(self, script, *arguments):
        done = subprocess.run(["node", os.path.join(HERE, script), self.origin + "/", str(self.browser_port), self.spki,
                               *arguments], capture_output=True, text=True, timeout=400)
        self.assertTrue(done.stdout.strip(), done.stderr[-3000:])
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertNotIn("failure", seen, seen.get("failure", "") + "\n" + self.host.output[-3000:])
        return seen

    def test_sign_in_settings_and_policy(self):
        self.start_gateway_host()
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

        # The token never reaches storage or the console; the page broke no policy.
        self.assertEqual(len(seen["tokens"]), 1, seen["tokens"])
        token = seen["tokens"][0]
        self.assertNotIn(token, json.dumps(reloaded["storage"]))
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
        landed = os.path.join(saved_to, "report.bin")
        deadline = time.monotonic() + 30
        while not (os.path.exists(landed) and os.path.getsize(landed) == len(download)):
            self.assertLess(time.monotonic(), deadline, os.listdir(saved_to))
            time.sleep(0.1)
        with open(landed, "rb") as kept:
            self.assertTrue(kept.read() == download, "the downloaded file differs")
        self.assertFalse([line for line in seen["console"] if "Content Security Policy" in line or "pageerror" in line],
                         seen["console"])


if __name__ == "__main__":
    unittest.main()
