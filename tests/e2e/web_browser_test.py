"""The web pages in headless Chromium against the host itself: the first-run
welcome page, signing in, pairing a client by the PIN typed into the PIN page
(the e2e pairing client then reads /applist over mutual TLS) and changing the
login on the password page; and a page of another origin that posts forms
to the VM routes while the browser holds the login."""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from caller_namespace import a_network_address_of_the_host, enter_private_network  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from users_database import write_users_database  # noqa: E402
from web_host import WebHost, with_test_driver_vms  # noqa: E402

BROWSER_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
SOURCE_DIRECTORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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


def screenshot_directory():
    """Where the page scripts leave their screenshots for a person to look
    at: $VELTRANE_SCREENSHOT_DIR, else a temporary directory that is kept."""
    directory = os.environ.get("VELTRANE_SCREENSHOT_DIR") or tempfile.mkdtemp(prefix="web-page-screenshots-")
    os.makedirs(directory, exist_ok=True)
    sys.stderr.write("screenshots in %s\n" % directory)
    return directory


def read_text(path):
    with open(path, encoding="utf-8", newline="") as source:
        return source.read()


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

        def typed_while_a_client_shows(typed, shown):
            """The page's answer to a PIN typed while a client waits showing
            `shown`, and that client with the host's last reply to it."""
            client = PairingClient(host.base_port, uniqueid="BROWSER-PAIRED")
            salt = os.urandom(16)
            first = {}
            waiting = threading.Thread(target=lambda: first.update(reply=client.start_pin_pairing(salt)))
            waiting.start()
            script.send(typed)
            sent = script.expect("pin-sent")
            waiting.join(120)
            return sent, client, client.finish_pairing(first["reply"], salt, shown)

        # The host cannot know, when it takes the PIN, whether it is the one the client shows.
        sent_only = {"step": "pin-sent", "state": "ok", "text": "PIN sent: the client shows whether it matched"}
        for typed, shown, paired in (("2468", "7391", "0"), ("7391", "7391", "1")):
            sent, client, last = typed_while_a_client_shows(typed, shown)
            self.assertEqual(last.findtext("paired"), paired, typed)
            self.assertEqual(sent, sent_only, typed)
        self.assertEqual([app.findtext("AppTitle") for app in client.app_list().findall("App")], ["Desktop"])

        self.assertEqual(script.expect("password-changed")["state"], "ok")
        script.expect("done")
        web = host.client()
        self.assertEqual(web.get("/", login=("dana", "first password")).status, 401)
        self.assertEqual(web.get("/", login=("dana", "second password")).status, 200)


@unittest.skipUnless(os.geteuid() == 0, "a network namespace of the test's own needs root")
class WelcomePageElsewhereInTheBrowser(unittest.TestCase):
    """Before the login exists, the welcome page opened at the host's network
    address rather than at localhost: the page opens, the host refuses its
    form, and the page says where the login is made."""

    @classmethod
    def setUpClass(cls):
        # Before the host or any thread starts: they live in the namespace too.
        enter_private_network()
        cls.address = a_network_address_of_the_host()

    def test_the_page_says_the_login_is_made_on_the_host_itself(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        host.start()
        script = BrowserScript("welcome_elsewhere.cjs", "https://%s:%d" % (self.address, host.web_port))
        self.addCleanup(script.close)
        submitted = script.expect("submitted")
        script.expect("done")
        self.assertEqual((submitted["status"], submitted["state"]), (200, "error"), submitted)
        self.assertEqual(submitted["text"], "The login is made on the host itself: open https://localhost:%d/welcome "
                         'there, or reach it through an SSH tunnel (README, "A host without a browser")' % host.web_port)
        self.assertEqual(host.client().get("/api/config").status, 307, "a login was made from elsewhere")


class PinPageInTheBrowser(unittest.TestCase):
    """Under "Account only" the PIN page says that the host takes no PIN
    before the owner types one, and offers no form to send it."""

    PIN_FORM = ["pin", "name", "Send PIN"]
    CASES = (("password", [], True), ("both", PIN_FORM, False), ("pin", PIN_FORM, False))

    def test_the_form_only_where_a_pin_pairs(self):
        for method, fields, notice in self.CASES:
            with self.subTest(auth_method=method):
                host = WebHost({"auth_method": method})
                self.addCleanup(host.cleanup)
                # An account-only host does not start without an account.
                users = os.path.join(host.root, "users.db")
                write_users_database(users, ["gamer"], "gamer12345")
                host.settings["auth_db_path"] = users
                host.start()
                host.create_login("dana", "pass word")
                script = BrowserScript("pin_page.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word")
                self.addCleanup(script.close)
                page = script.expect("pin-page")
                script.expect("done")
                self.assertEqual(page["fields"], fields, page)
                self.assertEqual("PIN pairing is off" in page["text"], notice, page)
                self.assertEqual('"Account only"' in page["text"], notice, page)
                host.stop()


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
        self.assertNotIn("auth_method = pin", written, "the command line's setting is no entry of the file")


class ConfigurationPageInTheBrowser(unittest.TestCase):
    """The host runs with auth_method, vm_enabled and browser streaming from
    its command line; its hand-written file names a few settings out of
    order, one of them unknown to it and one twice, with a comment and a
    blank line."""

    FILE = ("# The living-room host\n"
            "veltrane_name = Old name\n"
            "min_log_level = 2\n"
            "\n"
            "locale = fr\n"
            "future_setting = kept\n"
            "locale = de\n")

    def test_fields_show_the_file_and_saves_change_only_what_changed(self):
        host = WebHost({"auth_method": "both", "browser_enable": "true"})
        self.addCleanup(host.cleanup)
        with open(host.config_file, "w", encoding="utf-8") as out:
            out.write(self.FILE)
        host.start()
        repeated = "Warning: config: [locale] is set again on line [7]; line [5] counts"
        self.assertIn(repeated, host.process.output)
        self.assertIn(repeated, host.log(), "the log file has it too")
        host.create_login("dana", "pass word")
        agreement = "Review and accept the Let's Encrypt Subscriber Agreement in Browser streaming settings"
        status = host.client(login=("dana", "pass word")).get("/api/browser/status").json()
        self.assertEqual(status.get("message"), agreement + " to enable automatic HTTPS", status)
        script = BrowserScript("config_page.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word",
                               "Living room", screenshot_directory())
        self.addCleanup(script.close)

        shown = script.expect("shown")
        self.assertEqual(shown["fields"], {
            "veltrane_name": {"value": "Old name", "shown": "Default: this computer's name"},
            "min_log_level": {"value": "2", "shown": "2"},
            "origin_web_ui_allowed": {"value": "", "shown": "Default (anywhere)"},
            "address_family": {"value": "", "shown": "Default (IPv4)"},
            "auth_method": {"value": "", "shown": "Default (PIN or account)"},
            "port": {"value": "", "shown": "Default: 47989"},
            "vm_enabled": {"value": "", "shown": "Default (on)"},
        })
        self.assertIn("future_setting", shown["unknown"])
        expected_groups = {
            "Video": ["encoder", "sw_preset", "hevc_mode", "av1_mode", "min_threads", "max_bitrate"],
            "Audio": ["audio_sink", "virtual_sink", "stream_audio"],
            "Input": ["keyboard", "mouse", "controller", "gamepad"],
            "File transfer": ["file_transfer_enable", "file_transfer_dir", "file_transfer_max_mb", "file_download_enable",
                              "file_download_dir"],
            "Voice chat": ["sonobus_enable"],
            "Virtual machines": ["vm_enabled", "vm_image_dir", "vm_iso_dir", "vm_default_bridge"],
        }
        for group, names in expected_groups.items():
            self.assertEqual(list(shown["offered"].get(group, {})), names, group)
            for name in names:
                self.assertTrue(shown["offered"][group][name].startswith("Default"), (name, shown["offered"][group]))
        self.assertEqual((shown["offered"]["Video"]["sw_preset"], shown["offered"]["File transfer"]["file_transfer_max_mb"],
                          shown["offered"]["Input"]["gamepad"]),
                         ("Default (superfast)", "Default: 100 MiB", "Default (automatic)"))

        # Only the changed line changes, where it stands; nothing derived is added.
        expected = self.FILE.replace("veltrane_name = Old name", "veltrane_name = Living room")
        self.assertEqual(script.expect("changed-saved")["state"], "ok")
        self.assertEqual(read_text(host.config_file), expected)
        script.send("next")
        self.assertEqual(script.expect("unchanged-saved")["state"], "ok")
        self.assertEqual(read_text(host.config_file), expected)
        with open(host.config_file, "w", encoding="utf-8") as out:
            out.write("")
        script.send("next")
        self.assertEqual(script.expect("empty-saved")["state"], "ok")
        self.assertEqual(read_text(host.config_file), "locale = de\n")
        script.send("next")

        port = "port must be an integer from 1019 to 65514"
        unreadable = script.expect("unreadable")
        self.assertEqual((unreadable["value"], unreadable["state"], unreadable["text"], unreadable["beside"],
                          unreadable["posted"]), ("abc", "error", "Not saved: " + port, port, 0))
        refused = script.expect("refused")
        self.assertEqual((refused["state"], refused["beside"]), ("error", port))
        manual = script.expect("manual")
        self.assertEqual((manual["before"], manual["after"], manual["state"], manual["beside"]),
                         (False, True, "error", "browser_port must be an integer from 1024 to 65535"))
        refused = script.expect("agreement")
        self.assertEqual((refused["state"], refused["beside"], refused["group"]),
                         ("error", agreement + " first", "Browser streaming"))
        self.assertEqual(read_text(host.config_file), "locale = de\n")
        script.expect("done")


class HomePageInTheBrowser(unittest.TestCase):
    def test_browser_streaming_state_and_the_voice_companion_controls(self):
        host = WebHost({"browser_enable": "true"})
        self.addCleanup(host.cleanup)
        host.start()
        host.create_login("dana", "pass word")
        script = BrowserScript("home_page.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word",
                               screenshot_directory())
        self.addCleanup(script.close)
        shown = script.expect("browser")
        message = "Browser hosting requires a Users streaming account and auth_method=both or password"
        self.assertEqual((shown["state"], shown["message"]), ("error", message))
        self.assertTrue(shown["text"].startswith("on · automatic · error"), shown)
        # How long start-up took, as the host reports it, and no longer counting.
        startup = script.expect("startup")
        shown = re.fullmatch(r"complete \(took (\d+\.\d) s\)", startup["first"])
        self.assertIsNotNone(shown, startup)
        took = host.client(login=("dana", "pass word")).get("/api/readiness").json()["startup"]["took_ms"]
        self.assertLessEqual(abs(float(shown.group(1)) * 1000 - took), 50, startup)
        self.assertEqual(startup["later"], startup["first"])
        script.expect("done")

        # No companion program, no microphone source on this host.
        voice = BrowserScript("voice_controls.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word")
        self.addCleanup(voice.close)
        self.assertEqual(voice.expect("opened"), {"step": "opened", "state": "error", "text": "Failed to launch Sonobus UI"})
        self.assertEqual(voice.expect("tested"), {"step": "tested", "state": "error", "text": "Failed to start test mic",
                                                  "level": "0.00", "button": "Test the microphone"})
        voice.expect("done")


class ApplicationsPageInTheBrowser(unittest.TestCase):
    PREP = [{"do": "sh -c 'xrandr --output HDMI-1 --mode 1920x1080; sleep 1'", "undo": "xrandr --auto", "elevated": True},
            {"do": "echo \"quoted; text\"", "undo": ""},
            {"do": "pactl set-default-sink game", "undo": "pactl set-default-sink desk", "elevated": False}]
    DETACHED = ["sh -c 'steam -silent; true'", "notify-send \"started\""]

    def test_an_unreadable_file_covers_commands_stop_and_delete(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        with open(host.apps_file, "w", encoding="utf-8") as out:
            out.write('{"env": {},\n "apps": [\n  {"name": "Desktop",}\n ]}\n')
        host.start()
        host.create_login("dana", "pass word")
        cover = os.path.join(host.root, "solitaire.png")
        shutil.copy(os.path.join(SOURCE_DIRECTORY, "share", "web", "images", "logo-veltrane-45.png"), cover)
        solitaire = {"name": "Solitaire", "cmd": "solitaire", "image-path": cover, "prep-cmd": self.PREP,
                     "detached": self.DETACHED}
        script = BrowserScript("apps_page.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word",
                               "Solitaire", "/tmp/solitaire.log", "Old game", screenshot_directory())
        self.addCleanup(script.close)

        problem = script.expect("unreadable")["problem"]
        self.assertRegex(problem, r"^apps\.json could not be read: .+ \(line 3\)\. File: %s$" % host.apps_file)
        self.assertNotIn("json.exception", problem)
        unreadable = "Error: apps.json could not be read"
        errors = [line for line in host.log_once_it_has(unreadable).splitlines() if unreadable in line]
        self.assertEqual(len(errors), 1, errors)

        with open(host.apps_file, "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}, {"name": "Old game"}, solitaire]}, out)
        script.send("next")
        covers = script.expect("covers")
        self.assertEqual(covers["covers"], {"Desktop": "placeholder", "Old game": "placeholder", "Solitaire": "image"},
                         covers["problem"] + "\n" + host.log()[-3000:])
        self.assertEqual(script.expect("edited")["state"], "ok")
        with open(host.apps_file, encoding="utf-8") as source:
            saved = {app["name"]: app for app in json.load(source)["apps"]}["Solitaire"]
        self.assertEqual((saved["prep-cmd"], saved["detached"], saved["output"]),
                         (self.PREP, self.DETACHED, "/tmp/solitaire.log"))

        self.assertEqual(script.expect("closed"), {"step": "closed", "state": "ok", "text": "No application was running"})
        deleted = script.expect("deleted")
        self.assertIn("Old game", deleted["question"])
        self.assertTrue(deleted["stillListed"], "a deletion called off keeps the application")
        self.assertEqual(deleted["state"], "ok")
        script.expect("done")
        with open(host.apps_file, encoding="utf-8") as source:
            self.assertEqual([app["name"] for app in json.load(source)["apps"]], ["Desktop", "Solitaire"])


class ConfirmationsInTheBrowser(unittest.TestCase):
    def test_deleting_an_account_and_unpairing_a_client_ask_once(self):
        host = WebHost({"auth_method": "both"})
        self.addCleanup(host.cleanup)
        host.start()
        login = ("dana", "pass word")
        host.create_login(*login)
        web = host.client(login=login)
        for name in ("bo", "kim"):
            self.assertEqual(web.post("/api/auth/users", {"username": name, "password": "secret12"}).json(), {"status": True})
        for uniqueid, name in (("DEN-TV", "Den TV"), ("KITCHEN", "Kitchen")):
            host.pair_client(login, uniqueid, name=name)
        host.pair_by_account("bo", "secret12", "BOS-PHONE")
        bos_phone = web.get("/api/clients/list").json()["named_certs"][-1]["uuid"]
        clients = {entry["name"]: entry["uuid"] for entry in web.get("/api/clients/list").json()["named_certs"]}
        script = BrowserScript("confirmations.cjs", "https://127.0.0.1:%d" % host.web_port, *login, "bo", clients["Den TV"])
        self.addCleanup(script.close)

        for step, named in (("account-deleted", "bo"), ("client-unpaired", "Den TV")):
            answer = script.expect(step)
            self.assertIn(named, answer["question"])
            self.assertEqual((answer["stillListed"], answer["state"]), (True, "ok"), "called off, then confirmed")
            if step == "account-deleted":
                self.assertEqual(answer["text"], "Deleted bo; unpaired " + bos_phone, "the page names the device that went")
        script.expect("done")
        self.assertEqual(web.get("/api/auth/users").json()["users"], ["kim"])
        self.assertEqual([entry["name"] for entry in web.get("/api/clients/list").json()["named_certs"]], ["Kitchen"])


class VmsPageInTheBrowser(unittest.TestCase):
    """The VMs page over libvirt's test driver, as the VM route tests run it."""

    def test_upload_create_start_snapshot_stop_and_delete(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        images, isos = with_test_driver_vms(host)
        host.start()
        login = ("dana", "pass word")
        host.create_login(*login)
        iso = os.path.join(host.root, "installer.iso")
        with open(iso, "wb") as out:
            out.write(b"ISO" * 1000)
        script = BrowserScript("vms_page.cjs", "https://127.0.0.1:%d" % host.web_port, *login, iso, screenshot_directory())
        self.addCleanup(script.close)
        web = host.client(login=login)

        self.assertEqual(script.expect("uploaded"), {"step": "uploaded", "state": "ok", "text": "Uploaded installer.iso"})
        with open(os.path.join(isos, "installer.iso"), "rb") as stored:
            self.assertEqual(stored.read(), b"ISO" * 1000)
        self.assertEqual(script.expect("created")["text"], "Created pagevm")
        self.assertEqual(script.expect("started")["message"], "VM start initiated (console mode)")
        self.assertEqual(script.expect("snapshot")["rows"], ["before update"])
        vm_id = {vm["name"]: vm for vm in web.get("/api/vms").json()["vms"]}["pagevm"]["vm_id"]
        self.assertEqual([s["name"] for s in web.get("/api/vms/%d/snapshots" % vm_id).json()["snapshots"]],
                         ["before update"])
        script.send("next")
        self.assertEqual(script.expect("stopped")["message"], "pagevm was forced off")
        deleted = script.expect("deleted")
        self.assertEqual(deleted["message"], "Deleted pagevm")
        self.assertEqual(deleted["questions"][-2:], ["Delete the VM pagevm?",
                                                    "Delete its disk image as well? Cancel keeps the disk."])
        script.expect("done")
        self.assertNotIn("pagevm", [vm["name"] for vm in web.get("/api/vms").json()["vms"]])
        self.assertFalse(os.path.exists(os.path.join(images, "pagevm.qcow2")))


class EveryPageInTheBrowser(unittest.TestCase):
    PAGES = ["/", "/pin", "/apps", "/clients", "/config", "/vms", "/users", "/password", "/troubleshooting"]

    def test_every_page_fits_the_window_and_shows_no_raw_data(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        host.start()
        host.create_login("dana", "pass word")
        script = BrowserScript("every_page.cjs", "https://127.0.0.1:%d" % host.web_port, "dana", "pass word",
                               screenshot_directory(), *self.PAGES)
        self.addCleanup(script.close)
        for path in self.PAGES:
            page = script.expect("page")
            self.assertEqual((page["path"], page["width"], page["rawJson"], page["exception"], page["errors"]),
                             (path, 1280, False, False, []), page)
        script.expect("done")


def text_plain_json(fields):
    """A form field whose text/plain encoding (name, "=", value) is the JSON
    object `fields` with one more member."""
    text = json.dumps(fields)[:-1] + ', "pad": "'
    return "<input type='hidden' name='%s' value='\"}'>" % text


class ForeignPages(http.server.ThreadingHTTPServer):
    """Pages of another origin (plain HTTP on a port of its own), one form each."""

    def __init__(self, pages):
        pages = {"/" + name: text.encode() for name, text in pages.items()}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = pages.get(self.path)
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page or b"")

            def log_message(self, *arguments):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class ForeignPageInTheBrowser(unittest.TestCase):
    """The administrator signed in, another site's page submits forms to the
    VM routes: the browser sends the cached login with each, and the host must
    act on none. The domain "test" of libvirt's test driver runs throughout."""

    def test_forms_of_another_origin_change_nothing(self):
        host = WebHost()
        self.addCleanup(host.cleanup)
        images, isos = with_test_driver_vms(host)
        host.start()
        host.create_login("dana", "pass word")
        web = host.client(login=("dana", "pass word"))
        vm_id = {vm["name"]: vm for vm in web.get("/api/vms").json()["vms"]}["test"]["vm_id"]
        base = "https://127.0.0.1:%d" % host.web_port

        def form(action, enctype, fields="", script=""):
            return ('<!doctype html><form method="post" enctype="%s" action="%s%s">%s<button type="submit">go</button>'
                    '</form>%s' % (enctype, base, action, fields, script))
        file_part = ('<script>const files = new DataTransfer(); files.items.add(new File(["ISO"], "crosssite.iso"));'
                     'document.querySelector("input[type=file]").files = files.files;</script>')
        pages = ForeignPages({
            "force-stop": form("/api/vms/%d/force-stop" % vm_id, "text/plain"),
            "create": form("/api/vms", "text/plain",
                           text_plain_json({"name": "crosssite", "disk_size_gb": 0, "bridge": "default"})),
            "snapshot": form("/api/vms/%d/snapshots" % vm_id, "text/plain", text_plain_json({"name": "crosssite"})),
            "upload": form("/api/vms/isos/upload", "multipart/form-data", '<input type="file" name="file">', file_part),
        })
        self.addCleanup(pages.close)
        attacks = ["force-stop", "create", "snapshot", "upload"]
        script = BrowserScript("cross_site_forms.cjs", base, pages.origin, "dana", "pass word",
                               "/api/vms/%d/snapshots" % vm_id, *attacks)
        self.addCleanup(script.close)

        self.assertEqual(script.expect("signed-in")["status"], 200)
        submitted = [script.expect("submitted") for _ in attacks]
        vms = {vm["name"]: vm["status"] for vm in web.get("/api/vms").json()["vms"]}
        snapshots = [s["name"] for s in web.get("/api/vms/%d/snapshots" % vm_id).json()["snapshots"]]
        self.assertEqual({"test": vms.get("test"), "VM created": "crosssite" in vms, "snapshot": "crosssite" in snapshots,
                          "ISO stored": os.path.exists(os.path.join(isos, "crosssite.iso"))},
                         {"test": "running", "VM created": False, "snapshot": False, "ISO stored": False}, submitted)
        self.assertEqual([(s["attack"], s["status"]) for s in submitted], [(attack, 403) for attack in attacks])

        own = script.expect("own-page")
        self.assertEqual((own["status"], own["body"]), (200, {"name": "from the page", "status": True, "vm_id": vm_id}))
        script.expect("done")


if __name__ == "__main__":
    unittest.main()
