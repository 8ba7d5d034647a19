"""The web pages in headless Chromium against the host itself: the first-run
welcome page, signing in, pairing a client by the PIN typed into the PIN page
(the e2e pairing client then reads /applist over mutual TLS) and changing the
login on the password page."""

import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pairing_client import PairingClient  # noqa: E402
from web_host import WebHost  # noqa: E402

BROWSER_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


class BrowserScript:
    """One node script of browser/, speaking JSON lines."""

    def __init__(self, name, *arguments):
        self.process = subprocess.Popen(["node", os.path.join(BROWSER_DIRECTORY, name)] + list(arguments),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def expect(self, step):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the browser script ended before %r" % step)
        message = json.loads(line)
        if message["step"] != step:
            raise AssertionError("expected %r, got %r" % (step, message))
        return message

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        """Lets the script close its browser: a script killed outright leaves
        Chromium running. One that does not end is asked to (the browser
        library closes Chromium on SIGTERM), then killed."""
        self.process.stdin.close()
        for ending in (None, self.process.terminate, self.process.kill):
            if ending:
                ending()
            try:
                self.process.wait(30)
                break
            except subprocess.TimeoutExpired:
                pass
        self.process.stdout.close()


class FirstRunInTheBrowser(unittest.TestCase):
    def test_welcome_sign_in_pin_and_password_pages(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        host.start()
        base = "https://127.0.0.1:%d" % host.web_port
        script = BrowserScript("first_run.cjs", base, "dana", "first password", "second password")
        self.addCleanup(script.close)

        opened = script.expect("opened")
        self.assertEqual((opened["url"], opened["redirect"], opened["location"]), (base + "/welcome", 307, "/welcome"))
        signed_in = script.expect("signed-in")
        self.assertEqual((signed_in["url"], signed_in["status"]), (base + "/", 200))

        script.expect("pin-page")
        client = PairingClient(host.base_port, uniqueid="BROWSER-PAIRED")
        salt = os.urandom(16)
        first = {}
        waiting = threading.Thread(target=lambda: first.update(reply=client.start_pin_pairing(salt)))
        waiting.start()
        script.send("7391")
        self.assertEqual(script.expect("pin-sent")["state"], "ok")
        waiting.join(120)
        self.assertEqual(client.finish_pairing(first["reply"], salt, "7391").findtext("paired"), "1")
        self.assertEqual([app.findtext("AppTitle") for app in client.app_list().findall("App")], ["Desktop"])

        self.assertEqual(script.expect("password-changed")["state"], "ok")
        script.expect("done")
        web = host.client()
        self.assertEqual(web.get("/", login=("dana", "first password")).status, 401)
        self.assertEqual(web.get("/", login=("dana", "second password")).status, 200)


class AdministrationPagesInTheBrowser(unittest.TestCase):
    def test_an_application_edited_and_a_setting_saved(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        with open(host.apps_file, "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}, {"name": "Solitaire", "cmd": "old-command",
                                                                   "exit-timeout": 5}]}, out)
        with open(host.config_file, "w", encoding="utf-8") as out:
            out.write("locale = en\nmin_log_level = 2\n")
        host.start()
        host.create_login("dana", "pass word")
        script = BrowserScript("apps_and_config.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word",
                               "Solitaire", "solitaire --fullscreen", "fr")
        self.addCleanup(script.close)
        self.assertEqual(script.expect("app-saved")["state"], "ok")
        self.assertEqual(script.expect("config-saved")["state"], "ok")
        script.expect("done")

        with open(host.apps_file, encoding="utf-8") as source:
            apps = json.load(source)["apps"]
        self.assertEqual(apps[1], {"name": "Solitaire", "cmd": "solitaire --fullscreen", "exit-timeout": 5,
                                   "exclude-global-prep-cmd": False, "elevated": False, "auto-detach": False,
                                   "wait-all": False})
        with open(host.config_file, encoding="utf-8") as source:
            written = source.read().splitlines()
        self.assertIn("locale = fr", written)
        self.assertIn("min_log_level = 2", written, "a value the page offers no choice for is kept")
        self.assertIn("auth_method = pin", written)


if __name__ == "__main__":
    unittest.main()
