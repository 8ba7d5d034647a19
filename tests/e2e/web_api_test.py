"""The web administration API of the host itself: settings and their
validation, applications and covers, paired clients and user accounts, and
the system controls, with real configuration, applications and users files
read back by a restarted host.

Runs the host named by VELTRANE_HOST.
"""

import base64
import http.server
import json
import os
import resource
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import network_namespaces  # noqa: E402
from host_process import RssProbe, assert_growth_below, small_quarantine  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from private_desktop import PrivateDesktop  # noqa: E402
from small_disk import SmallDisk  # noqa: E402
from users_database import write_users_database  # noqa: E402
from web_host import SOURCE_DIR, WebHost, deadline_loop  # noqa: E402

LOGIN = ("admin", "web login")
COVER_HOST = "images.igdb.com"


def read(path, mode="r"):
    with open(path, mode) as source:
        return source.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


class Host(unittest.TestCase):
    """A host per class with the web login made; `files` go into its
    configuration directory first."""

    settings = {}
    environment = {}
    files = {}

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-api-e2e-")
        cls.host = WebHost(dict(cls.settings), root=cls.root, environment=dict(cls.environment))
        for name, text in cls.files.items():
            write(os.path.join(cls.host.config, name), text)
        cls.prepare()
        cls.host.start()
        cls.host.create_login(*LOGIN)

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def client(self, **options):
        options.setdefault("login", LOGIN)
        return self.host.client(**options)

    def restart(self, *natives):
        self.host.stop()
        self.host.start()
        for native in natives:  # should another program have taken a port meanwhile
            native.http_port, native.https_port = self.host.base_port, self.host.base_port - 5

    def assert_paired(self, native, paired, context):
        """Whether the native client's certificate is a paired device's."""
        self.assertEqual(native.server_info(https=True).findtext("PairStatus"), "1" if paired else "0", context)
        self.assertEqual(native.app_list().attrib["status_code"], "200" if paired else "401", context)

    def assert_refused(self, reply, message, context=None):
        self.assertEqual((reply.status, reply.json()), (400, {"error": message, "status": False, "status_code": 400}),
                         context)


class Settings(Host):
    files = {"veltrane.conf": "# kept only until the first save\nauth_method = both\nbrowser_origin = https://x.test\n"}

    def post_config(self, body):
        return self.client().post("/api/config", body)

    def test_get_shows_the_file_with_facts_of_the_running_host(self):
        write(self.host.config_file, self.files["veltrane.conf"])
        config = self.client().get("/api/config").json()
        self.assertEqual({name: config[name] for name in ("status", "platform", "version", "password_min_length",
                                                           "vm_enabled", "vm_gpu_mode")},
                         {"status": True, "platform": "linux", "version": "1.0.268+browser.17",
                          "password_min_length": 8, "vm_enabled": False, "vm_gpu_mode": "baremetal"})
        # The running host signs in by PIN only; the file says otherwise, and wins.
        self.assertEqual(config["auth_method"], "both")
        self.assertEqual((config["browser_origin"], config["browser_tls_mode"]), ("https://x.test", "automatic"))

    def test_get_of_a_file_whose_mode_cannot_be_derived(self):
        path = self.host.config_file
        kept = read(path)
        self.addCleanup(write, path, kept)
        write(path, "browser_tls_cert = " + "c" * 4097 + "\n")
        self.assert_refused(self.client().get("/api/config"), "browser_tls_cert is too long or contains control characters")
        write(path, "browser_tls_key = /k.pem\n")
        self.assertEqual(self.client().get("/api/config").json()["browser_tls_mode"], "manual")

    def test_every_validation_message(self):
        public = "browser_public_ip must be an assigned public IPv4 or IPv6 address"
        email = "browser_acme_email must be a plain contact email address"
        port = "browser_port must be an integer from 1024 to 65535"
        cases = [
            ([1, 2], "Configuration must be an object"),
            ({"browser_enable": "maybe"}, "browser_enable must be enabled or disabled"),
            ({"browser_enable": 2}, "browser_enable must be enabled or disabled"),
            ({"browser_https_agree_tos": 0.5}, "browser_https_agree_tos must be enabled or disabled"),
            ({"browser_https_agree_tos": []}, "browser_https_agree_tos must be enabled or disabled"),
            ({"browser_tls_mode": "Manual"}, "browser_tls_mode must be automatic or manual"),
            ({"browser_tls_cert": "a\x01b"}, "browser_tls_cert is too long or contains control characters"),
            ({"browser_tls_key": "k" * 4097}, "browser_tls_key is too long or contains control characters"),
            ({"browser_public_ip": "1" * 65}, "browser_public_ip is too long or contains control characters"),
            ({"browser_acme_email": "a@" + "b" * 253}, "browser_acme_email is too long or contains control characters"),
            ({"browser_public_ip": "192.168.1.10"}, public),
            ({"browser_public_ip": "100.64.0.1"}, public),
            ({"browser_public_ip": "224.0.0.1"}, public),
            ({"browser_public_ip": "fe80::1%2"}, public),
            ({"browser_public_ip": "fd00::1"}, public),
            ({"browser_public_ip": "::ffff:10.0.0.1"}, public),
            ({"browser_public_ip": "::1"}, public),
            ({"browser_public_ip": "example.net"}, public),
            ({"browser_acme_email": "a@b@c"}, email),
            ({"browser_acme_email": "@b.example"}, email),
            ({"browser_acme_email": "a@"}, email),
            ({"browser_acme_email": "a b@c.example"}, email),
            ({"browser_port": "1023"}, port),
            ({"browser_port": 65536}, port),
            ({"browser_port": ""}, port),
            ({"browser_port": None}, port),
            ({"browser_port": True}, port),
            ({"browser_enable": "Yes", "auth_method": "pin", "browser_https_agree_tos": "on"},
             "Browser streaming requires Both or Password authentication and a Users streaming account"),
            ({"browser_enable": "Yes", "auth_method": "password", "browser_tls_mode": "automatic",
              "browser_https_agree_tos": "off"},
             "Review and accept the Let's Encrypt Subscriber Agreement in Browser streaming settings first"),
        ]
        before = read(self.host.config_file)
        mark = len(self.host.process.output)
        for body, message in cases:
            self.assert_refused(self.post_config(body), message, body)
        self.assertEqual(read(self.host.config_file), before, "nothing refused is written")
        self.host.process.wait_for("Warning: SaveConfig: browser_port must be", after=mark)
        self.assertIn("parse_error", self.post_config(b"{\"a\": 1,}").json()["error"])
        self.assertIn("type_error", self.post_config({"browser_public_ip": 5}).json()["error"])

        # Account-only sign-in needs an account before the host would start with it.
        self.assertEqual(self.client().post("/api/auth/users", {"username": "streamer", "password": "stream pass"})
                         .json(), {"status": True})
        for body in ({"browser_public_ip": "2001:db8::1"}, {"browser_public_ip": "fec0::1"},
                     {"browser_public_ip": "8.8.8.8"}, {"browser_acme_email": "a+b@c.example"},
                     {"browser_acme_email": "jörg@exämple.de"}, {"browser_port": "1024"}, {"browser_port": 65535},
                     {"browser_enable": "Yes", "auth_method": "password", "browser_tls_mode": "automatic",
                      "browser_https_agree_tos": "on"},
                     # Off, the browser settings are not held to the streaming rules.
                     {"browser_enable": False, "auth_method": "pin"}):
            self.assertEqual(self.post_config(body).json(), {"status": True}, body)

    def test_the_written_file(self):
        write(self.host.config_file, "# mine\nlocale = fr\n\nlocale = de\n")
        self.assertEqual(self.post_config({"locale": "en", "browser_tls_cert": "/c.pem", "browser_origin": "https://o"})
                         .json(), {"status": True})
        # The setting named twice changes where it counts; the derived manual mode is not written.
        self.assertEqual(read(self.host.config_file),
                         "# mine\nlocale = en\n\nlocale = de\nbrowser_origin = https://o\nbrowser_tls_cert = /c.pem\n")
        self.post_config({"browser_origin": "https://o", "browser_tls_key": "", "nothing": None, "off": False,
                          "number": 5, "list": [1, "a"], "text": "jörg"})
        self.assertEqual(read(self.host.config_file, "rb").decode(),
                         '# mine\n\nbrowser_origin = https://o\nlist = [1,"a"]\nnumber = 5\noff = false\ntext = jörg\n')
        self.assertEqual(self.client().get("/api/config").json()["off"], "false")

    def test_values_that_would_read_back_otherwise_are_refused(self):
        before = read(self.host.config_file)
        for body, member in (({"locale": "en\norigin_web_ui_allowed = wan"}, "locale"),
                             ({"locale": "en # de"}, "locale"),
                             ({"veltrane_name": "[unclosed", "zz": "1"}, "veltrane_name"),
                             ({"veltrane_name": " padded"}, "veltrane_name"),
                             ({"spaced ": "x"}, "spaced "),
                             ({"a=b": "c"}, "a=b"),
                             ({"#commented": "x"}, "#commented")):
            self.assert_refused(self.post_config(body),
                                "The setting %s cannot be written as given to the configuration file" % member, body)
        self.assertEqual(read(self.host.config_file), before)

    def test_values_the_host_could_not_start_with_are_refused(self):
        port = "port must be an integer from 1019 to 65514"
        remapping = "dd_mode_remapping must be an object with the lists mixed, resolution_only and refresh_rate_only"
        not_a_directory = os.path.join(self.host.config, "not-a-directory")
        write(not_a_directory, "")
        accounts = "auth_method password needs at least one account on the Users page first"
        users = self.client().get("/api/auth/users").json()["users"]
        for name in users:  # another test's account
            self.client().delete("/api/auth/users/" + name)
        cases = [({"port": value}, port) for value in ("abc", "80", "70000", "1018", "65515", 70000, "0x10", "12 x")]
        cases += [
            ({"global_prep_cmd": '[{"do": "a"'}, "global_prep_cmd must be a list of commands written as JSON: "),
            ({"dd_mode_remapping": "{mixed"}, "dd_mode_remapping must be an object written as JSON: "),
            ({"dd_mode_remapping": '{"mixed": [], "resolution_only": []}'}, remapping),
            ({"dd_mode_remapping": "[]"}, remapping),
            ({"pkey": os.path.join(not_a_directory, "sub", "key.pem")},
             "pkey must name a file in a directory that exists or can be created"),
            ({"log_path": os.path.join(not_a_directory, "logs", "host.log")},
             "log_path must name a file in a directory that exists or can be created"),
            ({"auth_method": "password"}, accounts),
        ]
        before = read(self.host.config_file)
        for body, message in cases:
            reply = self.post_config(body)
            self.assertEqual((reply.status, reply.json().get("error", "")[:len(message)]), (400, message), body)
        self.assertEqual(read(self.host.config_file), before, "nothing refused is written")

        kept = read(self.host.config_file)
        self.addCleanup(write, self.host.config_file, kept)
        for body in ({"port": "1019"}, {"port": 65514}, {"port": '"47990"'}, {"port": "0x4000"},
                     {"global_prep_cmd": [{"do": "a;b", "undo": "", "elevated": True}]},
                     {"dd_mode_remapping": {"mixed": [], "resolution_only": [], "refresh_rate_only": []}},
                     {"pkey": "credentials/new/key.pem"}, {"pkey": os.path.join(self.host.root, "new", "key.pem")},
                     {"a_setting_of_a_newer_host": "x"}):
            self.assertEqual(self.post_config(body).json(), {"status": True}, body)

    def test_zz_a_saved_setting_is_in_effect_after_a_restart(self):
        self.assertEqual(self.post_config({"locale": "de"}).json(), {"status": True})
        self.assertEqual(self.client().get("/api/configLocale").json()["locale"], "en", "not before the restart")
        self.host.stop()
        self.host.start()
        self.assertEqual(self.client().get("/api/configLocale").json(), {"locale": "de", "status": True})


class TextThatIsNotUtf8(Host):
    """A configuration file written by hand in Latin-1: a host name with the
    byte 0xE9 and an applications file at a path holding it. Every reply
    stays well-formed, shows the byte as U+FFFD, and the path still opens."""

    NAME = b"Caf\xe9-PC"

    @classmethod
    def prepare(cls):
        cls.apps_path = os.path.join(os.fsencode(cls.root), b"apps-\xe9.json")
        with open(cls.apps_path, "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "From the Latin-1 path"}]}, out)
        cls.file_text = b"veltrane_name = " + cls.NAME + b"\nfile_apps = " + cls.apps_path + b"\n"
        with open(cls.host.config_file, "wb") as out:
            out.write(cls.file_text)

    def setUp(self):
        with open(self.host.config_file, "wb") as out:
            out.write(self.file_text)

    def test_the_settings_page_and_every_native_client_read_the_host(self):
        with self.subTest("the settings page"):
            reply = self.client().get("/api/config")
            self.assertEqual(reply.status, 200, reply)
            config = reply.json()
            self.assertEqual((config["veltrane_name"], config["file_apps"]),
                             ("Caf\ufffd-PC", self.apps_path.decode(errors="replace")))
        with self.subTest("the applications file at its path"):
            self.assertEqual(self.client().get("/api/apps").json()["apps"][0]["name"], "From the Latin-1 path")
        native = PairingClient(self.host.base_port)
        for https in (False, True):
            with self.subTest("/serverinfo over HTTPS" if https else "/serverinfo over HTTP"):
                self.assertEqual(native.server_info(https=https).findtext("hostname"), "Caf\ufffd-PC")

    def test_the_page_saved_back_keeps_the_bytes_of_the_file(self):
        shown = self.client().get("/api/config").json()
        posted = {name: shown[name] for name in shown["file_settings"]}
        posted["locale"] = "de"
        self.assertEqual(self.client().post("/api/config", posted).json(), {"status": True})
        self.assertEqual(read(self.host.config_file, "rb"), self.file_text + b"locale = de\n")

    def test_a_save_is_judged_by_the_bytes_it_writes(self):
        # Sign-in by account only, its accounts in a database at a Latin-1 path.
        database = os.path.join(os.fsencode(self.root), b"users-\xe9.db")
        write_users_database(database, ("streamer",), "stream pass")
        file_text = self.file_text + b"auth_method = password\nauth_db_path = " + database + b"\n"
        with open(self.host.config_file, "wb") as out:
            out.write(file_text)
        shown = self.client().get("/api/config").json()
        posted = {name: shown[name] for name in shown["file_settings"]}
        posted["locale"] = "de"
        self.assertEqual(self.client().post("/api/config", posted).json(), {"status": True})
        self.assertEqual(read(self.host.config_file, "rb"), file_text + b"locale = de\n")

    def test_request_bodies_that_are_not_utf8_are_refused_in_json(self):
        for path in ("/api/config", "/api/apps", "/api/pin"):
            reply = self.client().post(path, b'{"name": "' + self.NAME + b'"}')
            self.assertEqual(reply.status, 400, (path, reply))
            self.assertIn("ill-formed UTF-8 byte", reply.json()["error"], path)


class CoverServer:
    """HTTPS on loopback with a certificate for the cover host from a CA of
    the test's own; serves the bytes put into `files`."""

    def __init__(self, directory):
        self.ca = os.path.join(directory, "cover-ca.pem")
        key, csr, cert, ca_key, extensions = (os.path.join(directory, name) for name in
                                              ("cover.key", "cover.csr", "cover.pem", "cover-ca.key", "cover.ext"))
        write(extensions, "subjectAltName=DNS:%s\n" % COVER_HOST)
        quiet = {"capture_output": True, "check": True}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
                        "-days", "2", "-subj", "/CN=Cover Test CA"], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                        "-subj", "/CN=" + COVER_HOST], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", extensions], **quiet)
        self.files = {}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # The host drops transfers over its size cap: no traceback for those.
        self.server.handle_error = lambda request, address: None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, host=COVER_HOST):
        return "https://%s:%d%s" % (host, self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


APPS = {"env": {"PATH": "$(PATH)"}, "apps": [
    {"name": "b", "cmd": "run-b --token=SECRET-TOKEN-4711", "elevated": "true", "auto-detach": "yes",
     "exit-timeout": "15", "prep-cmd": [{"do": "x", "undo": "y", "elevated": "true"}, "not an object"]},
    {"name": "c", "wait-all": False},
    {"name": "Desktop"},
]}


class Applications(Host):
    files = {"apps.json": json.dumps(APPS)}

    @classmethod
    def prepare(cls):
        cls.covers = CoverServer(cls.root)
        cls.host.environment.update(VELTRANE_TEST_COVER_RESOLVE="%s:%d:127.0.0.1" % (COVER_HOST, cls.covers.port),
                                    VELTRANE_TEST_COVER_CA=cls.covers.ca)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.covers.close()

    def setUp(self):
        write(self.host.apps_file, json.dumps(APPS))

    def apps(self):
        return json.loads(read(self.host.apps_file))["apps"]

    def names(self):
        return [entry["name"] for entry in self.apps()]

    def test_get_presents_flags_and_time_outs_as_json(self):
        apps = self.client().get("/api/apps").json()
        self.assertEqual(apps["env"], {"PATH": "$(PATH)"})
        first = apps["apps"][0]
        self.assertEqual((first["elevated"], first["auto-detach"], first["exit-timeout"]), (True, False, 15))
        self.assertEqual(first["prep-cmd"], [{"do": "x", "undo": "y", "elevated": True}, "not an object"])
        self.assertEqual(apps["apps"][1]["wait-all"], False)

        write(self.host.apps_file, json.dumps({"apps": [{"name": "x", "exit-timeout": "soon"}]}))
        self.assert_refused(self.client().get("/api/apps"), "stoi")
        self.host.process.wait_for("Warning: GetApps: stoi")

    def test_post_adds_replaces_sorts_and_refuses_what_it_would_not_store(self):
        client = self.client()
        mark = len(self.host.process.output)
        self.assertEqual(client.post("/api/apps", {"name": "a", "index": -1, "prep-cmd": [], "detached": {}}).json(),
                         {"status": True})
        self.assertEqual(self.names(), ["Desktop", "a", "b", "c"])
        self.assertNotIn("prep-cmd", self.apps()[1])
        self.assertNotIn("detached", self.apps()[1])
        self.assertEqual(client.post("/api/apps", {"name": "Zed", "index": 1, "cmd": "zed"}).json(), {"status": True})
        self.assertEqual(self.names(), ["Desktop", "Zed", "b", "c"])
        # Commands may hold secrets: the file's text is never logged.
        self.assertNotIn("SECRET-TOKEN-4711", self.host.process.output[mark:])

        before = read(self.host.apps_file)
        for body, message in (({"name": "x", "index": 7}, "'index' 7 out of range, max index is 3"),
                              ({"name": "x", "index": -2}, "'index' -2 out of range, max index is 3")):
            self.assert_refused(client.post("/api/apps", body), message, body)
        for body, text in (({"index": -1}, "type_error"), ({"name": 5, "index": -1}, "type_error"),
                           ({"name": "x"}, "out_of_range"), ({"name": "x", "index": "1"}, "type_error")):
            reply = client.post("/api/apps", body)
            self.assertEqual(reply.status, 400, body)
            self.assertIn(text, reply.json()["error"], body)
        self.assertEqual(read(self.host.apps_file), before)
        self.host.process.wait_for("Warning: SaveApp: 'index' 7 out of range", after=mark)

    def test_a_save_the_host_cannot_load_is_refused_and_keeps_the_file(self):
        native = self.host.pair_client(LOGIN, "SAVING-CLIENT")

        def titles():
            return [app.findtext("AppTitle") for app in native.app_list().findall("App")]

        listed = titles()
        for document, problem in (({"apps": [{"name": "Desktop"}]}, 'Applications file has no "env" member'),
                                  ({"env": {"A=B": "x"}, "apps": [{"name": "Desktop"}]},
                                   "Couldn't set environment variable [A=B]: Invalid argument")):
            write(self.host.apps_file, json.dumps(document))
            before = read(self.host.apps_file)
            self.assert_refused(self.client().post("/api/apps", {"name": "Never listed", "index": -1}),
                                "The applications file was not saved: the host could not load it: apps.json could "
                                "not be read: %s. File: %s" % (problem, self.host.apps_file), document)
            self.assertEqual(read(self.host.apps_file), before)
            self.assertEqual(titles(), listed, "the running list is the one loaded last")

    def test_delete(self):
        client = self.client()
        self.assert_refused(client.delete("/api/apps/3"), "'index' 3 out of range, max index is 2")
        self.assert_refused(client.delete("/api/apps/99999999999"), "stoi")
        self.assertEqual(client.delete("/api/apps/0").json(), {"result": "application 0 deleted", "status": True})
        self.assertEqual(self.names(), ["c", "Desktop"])
        write(self.host.apps_file, json.dumps({"apps": []}))
        self.assert_refused(client.delete("/api/apps/0"), "No applications to delete")
        self.assertEqual(client.request("DELETE", "/api/apps/x", content_type=None).status, 400, "the default route")

    def test_close_stops_whatever_runs(self):
        self.assertEqual(self.client().post("/api/apps/close").json(), {"status": True, "stopped": False})
        self.assertEqual(self.client().post("/api/apps/close", content_type=None).json()["error"],
                         "Content type not provided")

    def test_covers(self):
        covers = os.path.join(self.host.config, "covers")
        client = self.client()
        png = b"\x89PNG\r\n\x1a\n" + os.urandom(64)
        self.covers.files["/t_cover_big/co1.png"] = png
        stored = client.post("/api/covers/upload", {"key": "Game One", "url": self.covers.url("/t_cover_big/co1.png")})
        self.assertEqual(stored.json(), {"path": os.path.join(covers, "Game%20One.png"), "status": True})
        self.assertEqual(read(os.path.join(covers, "Game%20One.png"), "rb"), png)

        for body, message in (
                ({"key": "Game One", "url": self.covers.url("/missing.png")}, "Failed to download cover"),
                ({"key": "Game One", "url": self.covers.url("/x.png", COVER_HOST.upper())},
                 "Only %s is allowed" % COVER_HOST),
                ({"key": "Game One", "url": "https://example.com/x.png"}, "Only %s is allowed" % COVER_HOST),
                ({"key": "Game One", "url": "not a url"}, "Only %s is allowed" % COVER_HOST),
                ({"url": self.covers.url("/t_cover_big/co1.png")}, "Cover key is required")):
            self.assert_refused(client.post("/api/covers/upload", body), message, body)
        # Over 8 MiB, downloaded or posted: refused, the old cover kept.
        self.covers.files["/huge.png"] = b"\0" * (8 * 1024 * 1024 + 1)
        self.assert_refused(client.post("/api/covers/upload", {"key": "Game One", "url": self.covers.url("/huge.png")}),
                            "Failed to download cover")
        self.assert_refused(client.post("/api/covers/upload", {"key": "Game One", "data": base64.b64encode(
            b"\0" * (8 * 1024 * 1024 + 1)).decode()}), "Cover image is larger than 8 MiB")
        self.assertEqual(read(os.path.join(covers, "Game%20One.png"), "rb"), png)

        for key, name in (("../../escape", "..%2F..%2Fescape.png"), ("a/b", "a%2Fb.png"), ("..", "...png")):
            reply = client.post("/api/covers/upload", {"key": key, "data": base64.b64encode(b"image " + key.encode()).decode()})
            self.assertEqual(reply.json(), {"path": os.path.join(covers, name), "status": True}, key)
            self.assertEqual(read(os.path.join(covers, name), "rb"), b"image " + key.encode())
        self.assertFalse(os.path.exists(os.path.join(self.host.root, "escape.png")))
        self.assertEqual(client.post("/api/covers/upload", {"key": "bad", "data": "YWJj*Q=="}).status, 200)
        self.assertEqual(read(os.path.join(covers, "bad.png"), "rb"), b"abc", "what decoded before the fault")

    def test_zz_an_application_reaches_both_lists_and_survives_a_restart(self):
        client = self.client()
        client.post("/api/apps", {"name": "Added Game", "index": -1, "cmd": "sleep 1"})
        listed = client.get("/applist")
        self.assertEqual((listed.status, listed.header("Content-Type")), (200, "text/xml"))
        self.assertIn(b"<AppTitle>Added Game</AppTitle>", listed.body)
        self.assertIn(b"<HostUuid>", listed.body)
        native = self.host.pair_client(LOGIN, "APPS-CLIENT")
        self.host.stop()
        self.host.start()
        titles = [app.findtext("AppTitle") for app in native.app_list().findall("App")]
        self.assertEqual(titles, ["Added Game", "Desktop", "b", "c"])


class CoverFiles(Host):
    """Image paths that name what the host cannot send as a cover: a FIFO,
    which nothing ever writes, a 400 MiB file, and a symbolic link to
    itself, whose status cannot be read; beside them a small picture, which
    both cover routes still send."""

    environment = small_quarantine()
    picture = b"\x89PNG\r\n\x1a\n" + b"small cover"

    @classmethod
    def prepare(cls):
        cls.fifo = os.path.join(cls.root, "pipe.png")
        os.mkfifo(cls.fifo)
        cls.huge = os.path.join(cls.root, "huge.png")
        with open(cls.huge, "wb") as out:
            out.truncate(400 << 20)
        small = os.path.join(cls.root, "small.png")
        with open(small, "wb") as out:
            out.write(cls.picture)
        cls.loop = os.path.join(cls.root, "loop.png")
        os.symlink(cls.loop, cls.loop)
        write(cls.host.apps_file, json.dumps({"env": {}, "apps": [{"name": "Huge", "image-path": cls.huge},
                                                                   {"name": "Looped", "image-path": cls.loop},
                                                                   {"name": "Small", "image-path": small}]}))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.native = cls.host.pair_client(LOGIN, "COVER-CLIENT")
        cls.native.timeout = 30

    def index_of(self, name):
        return [entry["name"] for entry in json.loads(read(self.host.apps_file))["apps"]].index(name)

    def app_id(self, name):
        return {app.findtext("AppTitle"): app.findtext("ID") for app in self.native.app_list().findall("App")}[name]

    def test_a_fifo_as_image_path_stalls_neither_the_web_ui_nor_the_pairing_server(self):
        mark = len(self.host.process.output)
        client = self.client()
        saved = client.post("/api/apps", {"name": "Pipe", "index": -1, "image-path": self.fifo}, timeout=30)
        self.assertEqual(saved.json(), {"status": True})
        self.assertEqual(client.get("/api/apps/%d/cover" % self.index_of("Pipe"), timeout=30).status, 404)
        self.assertEqual(PairingClient(self.host.base_port, timeout=30).server_info().get("status_code"), "200")
        asset = self.native.app_asset(self.app_id("Pipe"))
        self.assertEqual(asset.status, 200)
        self.assertIn(b'status_code="404"', asset.body)
        self.host.process.wait_for("Warning: Cover image is not a regular file [" + self.fifo + "]", after=mark)

    def test_a_cover_whose_status_cannot_be_read_is_the_default_one(self):
        self.assertEqual([app.findtext("AppTitle") for app in self.native.app_list().findall("App")],
                         ["Huge", "Looped", "Small"], "every application listed from the start")
        self.host.process.wait_for("Warning: Couldn't check app image at path [%s]: " % self.loop)
        # As for a cover file that is missing: the web UI has none to show, a native client gets the default.
        self.assertEqual(self.client().get("/api/apps/%d/cover" % self.index_of("Looped")).status, 404)
        asset = self.native.app_asset(self.app_id("Looped"))
        self.assertEqual((asset.status, asset.body), (200, read(os.path.join(SOURCE_DIR, "share", "box.png"), "rb")))

        # Saved from the web UI, such an application is in the running list at once.
        saved = self.client().post("/api/apps", {"name": "Looped too", "index": -1, "image-path": self.loop})
        self.assertEqual(saved.json(), {"status": True})
        self.assertIn("Looped too", [app.findtext("AppTitle") for app in self.native.app_list().findall("App")])

    def test_a_huge_image_is_refused_without_being_read(self):
        mark = len(self.host.process.output)
        cover = "/api/apps/%d/cover" % self.index_of("Huge")
        huge_id = self.app_id("Huge")
        web, native = [], []
        callers = [threading.Thread(target=lambda: web.append(self.client().get(cover, timeout=60).status))
                   for _ in range(4)]
        callers += [threading.Thread(target=lambda: native.append(self.native.app_asset(huge_id).body))
                    for _ in range(4)]
        with RssProbe(self.host.process.process.pid) as probe:
            for caller in callers:
                caller.start()
            for caller in callers:
                caller.join(120)
        self.assertEqual(web, [404] * 4)
        self.assertEqual([body[:200] for body in native if b'status_code="404"' not in body], [])
        assert_growth_below(self, probe, 64 << 20)
        self.host.process.wait_for("Warning: Cover image is larger than 8 MiB [" + self.huge + "]", after=mark)
        # A picture within the bound still goes out whole on both routes.
        small = self.client().get("/api/apps/%d/cover" % self.index_of("Small"))
        self.assertEqual((small.status, small.header("Content-Type"), small.body), (200, "image/png", self.picture))
        self.assertEqual(self.native.app_asset(self.app_id("Small")).body, self.picture)


class ClientsAndUsers(Host):
    settings = {"password_min_length": "4"}

    def database(self):
        return os.path.join(self.host.root, "home", ".config", "veltrane", "veltrane_users.db")

    def test_users(self):
        client = self.client()
        for name in client.get("/api/auth/users").json()["users"]:  # another test's account
            client.delete("/api/auth/users/" + name)
        self.assertEqual(client.get("/api/auth/users").json(), {"status": True, "users": []})
        for body, message in (({"username": "", "password": "secret1"}, "Username and password are required"),
                              ({"username": "bo"}, "Username and password are required"),
                              ({"username": "bo", "password": "five5"}, "Password too short (min 6)"),
                              ({"username": "bo", "password": "p" * 73}, "Password too long (max 72 bytes)"),
                              ({"username": "with blank", "password": "secret12"},
                               "Username may hold only letters, digits, '_', '.' and '-'"),
                              ({"username": "sl/ash", "password": "secret12"},
                               "Username may hold only letters, digits, '_', '.' and '-'")):
            self.assert_refused(client.post("/api/auth/users", body), message, body)
        for name in ("bo", "Bo", "alice.b-c_d"):
            self.assertEqual(client.post("/api/auth/users", {"username": name, "password": "p" * 72}).json(),
                             {"status": True})
        self.assert_refused(client.post("/api/auth/users", {"username": "bo", "password": "another1"}),
                            "Failed to add user (already exists?)")
        # Ordered ignoring case: "bo" and "Bo" in either order.
        listed = client.get("/api/auth/users").json()["users"]
        self.assertEqual((listed[0], sorted(listed[1:])), ("alice.b-c_d", ["Bo", "bo"]))
        self.assertEqual(client.delete("/api/auth/users/Bo").json(), {"status": True, "unpaired": [], "left_paired": []})
        self.assert_refused(client.delete("/api/auth/users/nobody"), "Failed to delete user (not found?)")
        self.assertEqual(client.get("/api/auth/users").json()["users"], ["alice.b-c_d", "bo"])

    def test_a_busy_users_database_is_waited_for(self):
        client = self.client()
        client.get("/api/auth/users")  # the file and its tables exist
        holder = sqlite3.connect(self.database(), isolation_level=None, timeout=30, check_same_thread=False)
        holder.execute("BEGIN IMMEDIATE")
        released = threading.Event()

        def release():
            time.sleep(1)
            holder.execute("ROLLBACK")
            holder.close()
            released.set()

        threading.Thread(target=release).start()
        reply = client.post("/api/auth/users", {"username": "patient", "password": "secret12"})
        self.assertTrue(released.wait(30))
        self.assertEqual(reply.json(), {"status": True})
        self.assertIn("patient", client.get("/api/auth/users").json()["users"])

    def test_clients(self):
        client = self.client()
        native = self.host.pair_client(LOGIN, "LISTED-CLIENT", name="Den TV")
        self.assertEqual(native.app_list().attrib["status_code"], "200")
        listed = client.get("/api/clients/list").json()
        self.assertEqual([entry["name"] for entry in listed["named_certs"]], ["Den TV"])
        self.assertEqual(listed["status"], True)
        uuid = listed["named_certs"][0]["uuid"]
        self.assertEqual(client.post("/api/clients/unpair", {"uuid": "no-such-uuid"}).json(), {"status": False})
        self.assertEqual(client.post("/api/clients/unpair", {"uuid": uuid}).json(), {"status": True})
        self.assertEqual(client.get("/api/clients/list").json()["named_certs"], [])
        self.assertEqual(native.app_list().attrib["status_code"], "401")

        # Unpaired before its first request over HTTPS: its certificate must
        # not be trusted when that request comes.
        second = self.host.pair_client(LOGIN, "SECOND-CLIENT")
        self.assertEqual(client.post("/api/clients/unpair-all").json(), {"status": True})
        self.assertEqual(client.get("/api/clients/list").json()["named_certs"], [])
        self.assertEqual(second.app_list().attrib["status_code"], "401")
        self.assertEqual(client.post("/api/clients/unpair-all").json(), {"status": True}, "also with nobody paired")


class DeletedAccounts(Host):
    """An owner deletes an account to shut its user out: the devices that
    paired through it go with it, those paired by PIN stay. An account's
    password is hashed whole or refused."""

    settings = {"auth_method": "both"}

    def add_account(self, name, password):
        return self.client().post("/api/auth/users", {"username": name, "password": password})

    def test_deleting_an_account_unpairs_the_devices_it_paired(self):
        self.assertEqual(self.add_account("gamer", "gamer12345").json(), {"status": True})
        by_account = self.host.pair_by_account("gamer", "gamer12345", "ACCOUNT-DEVICE")
        by_pin = self.host.pair_client(LOGIN, "PIN-DEVICE", name="Den TV")
        self.assert_paired(by_account, True, "paired through the account")

        web = self.client()
        device = web.get("/api/clients/list").json()["named_certs"][0]
        self.assertEqual(web.delete("/api/auth/users/gamer").json(), {"status": True, "unpaired": [device], "left_paired": []})
        self.assert_paired(by_account, False, "its account deleted")
        self.assert_paired(by_pin, True, "paired by PIN")
        self.assertEqual([device["name"] for device in web.get("/api/clients/list").json()["named_certs"]], ["Den TV"])
        self.assert_refused(web.delete("/api/auth/users/gamer"), "Failed to delete user (not found?)")

        self.restart(by_account, by_pin)
        self.assert_paired(by_account, False, "its account deleted, after a restart")
        self.assert_paired(by_pin, True, "paired by PIN, after a restart")

    def test_a_password_holding_nul_is_refused(self):
        for name, password in (("nulfirst", "\u0000abcdefgh"), ("nulinner", "ab\u0000cdefgh")):
            self.assert_refused(self.add_account(name, password), "Password may not hold a NUL character", name)
        self.assertEqual(self.add_account("cut", "abcdefgh").json(), {"status": True})
        # What a hash cut at the NUL would have let in.
        for name, password in (("nulfirst", ""), ("nulinner", "ab"), ("cut", "abcdefgh\u0000tail")):
            native = PairingClient(self.host.base_port, uniqueid="NUL-" + name)
            refused = native.start_account_pairing(os.urandom(16), name, password)
            self.assertEqual(refused.attrib, {"status_code": "401", "status_message": "Invalid credentials"}, name)
        self.assertNotIn("nulfirst", self.client().get("/api/auth/users").json()["users"])


class AccountOnly(Host):
    """auth_method "password", which the settings page calls "Account
    only": no PIN pairing, from a client or from the PIN page."""

    settings = {"auth_method": "password"}

    @classmethod
    def prepare(cls):
        users = os.path.join(cls.root, "users.db")
        write_users_database(users, ["gamer"], "gamer12345")
        cls.host.settings["auth_db_path"] = users

    def test_a_pin_pairs_nothing_and_an_account_pairs(self):
        stranger = PairingClient(self.host.base_port, uniqueid="PIN-STRANGER", timeout=10)
        refused = stranger.start_pin_pairing(os.urandom(16))
        self.assertEqual((refused.attrib, refused.findtext("paired")),
                         ({"status_code": "400", "status_message": "PIN pairing disabled"}, "0"))
        self.assert_refused(self.client().post("/api/pin", {"pin": "1234", "name": "Stranger"}), "PIN pairing disabled")
        self.assertEqual(stranger.app_list().attrib["status_code"], "401")
        self.assertEqual(self.client().get("/api/clients/list").json()["named_certs"], [])

        native = self.host.pair_by_account("gamer", "gamer12345", "ACCOUNT-DEVICE")
        self.assertEqual(native.app_list().attrib["status_code"], "200")


class AUniqueIdThatIsNotUtf8(Host):
    """A client that pairs by a streaming account, no PIN or admin needed,
    and names itself with the Latin-1 byte 0xE9: the state file that holds
    its pairing, the web login and the host's id must still read back."""

    settings = {"auth_method": "both"}
    ACCOUNT = ("streamer", "stream pass")

    def state(self):
        with open(os.path.join(self.host.config, "veltrane_state.json"), "rb") as state:
            return json.loads(state.read().decode("utf-8"))  # strict, as the host's reader

    def test_the_state_file_reads_back_and_the_owner_keeps_the_host(self):
        web = self.client()
        self.assertEqual(web.post("/api/auth/users", dict(zip(("username", "password"), self.ACCOUNT))).json(),
                         {"status": True})
        native = self.host.pair_by_account(*self.ACCOUNT, b"\xe9")
        host_id = native.server_info().findtext("uniqueid")

        paired = self.state()["root"]["named_devices"]
        self.assertEqual([device.get("uniqueid") for device in paired], ["\ufffd"])
        self.assertEqual(self.state()["root"]["uniqueid"], host_id)
        other = self.host.pair_client(LOGIN, "ANOTHER-CLIENT", name="Den TV")
        self.assertEqual(len(self.state()["root"]["named_devices"]), 2)

        self.restart(native, other)
        self.assertEqual(self.client().get("/api/config").status, 200, "the admin login still works")
        self.assertEqual(native.app_list().attrib["status_code"], "200")
        self.assertEqual(other.app_list().attrib["status_code"], "200")
        self.assertEqual(native.server_info().findtext("uniqueid"), host_id)
        listed = self.client().get("/api/clients/list").json()["named_certs"]
        self.assertEqual(len(listed), 2)
        unpaired = self.client().post("/api/clients/unpair", {"uuid": listed[0]["uuid"]})
        self.assertEqual(unpaired.json(), {"status": True})
        self.assertEqual(len(self.state()["root"]["named_devices"]), 1)


class InstallationsSharingOneUniqueId(Host):
    """A stock client sends one fixed unique id from every installation, each
    with a key and certificate of its own. Under a private desktop, so that
    a launch really prepares the capture."""

    UNIQUEID = "0123456789ABCDEF"
    LAUNCH = {"rikey": "00112233445566778899AABBCCDDEEFF", "rikeyid": "1", "mode": "1280x720x30",
              "localAudioPlayMode": "0"}

    @classmethod
    def prepare(cls):
        cls.desktop = PrivateDesktop(cls.root)
        cls.host.environment.update(cls.desktop.environment)
        del cls.host.environment["WAYLAND_DISPLAY"]  # even empty, it would send capture to Wayland

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.desktop.stop()
        super().tearDownClass()

    def launch_and_cancel(self, native):
        apps = {app.findtext("AppTitle"): app.findtext("ID") for app in native.app_list().findall("App")}
        launched = native.get_xml("/launch", dict(self.LAUNCH, uniqueid=native.uniqueid, appid=apps["Desktop"]),
                                  https=True)
        self.assertEqual((launched.attrib["status_code"], launched.findtext("gamesession")), ("200", "1"),
                         self.host.process.output[-4000:])
        self.assertEqual(native.get_xml("/cancel", https=True).findtext("cancel"), "1")

    def test_each_installation_pairs_and_unpairs_on_its_own(self):
        web = self.client()
        mark = len(self.host.process.output)
        first = PairingClient(self.host.base_port, uniqueid=self.UNIQUEID)
        self.assert_paired(first, False, "nobody is paired yet")
        self.host.process.wait_for("SSL Verification error :: no device is paired, so no certificate can verify",
                                   after=mark)
        first = self.host.pair_client(LOGIN, self.UNIQUEID, name="Living room", identity=first.identity)

        # Its certificate is none that a paired device holds, whatever unique id it names.
        second = PairingClient(self.host.base_port, uniqueid=self.UNIQUEID)
        self.assert_paired(second, False, "the second installation before its pairing")
        self.assert_paired(first, True, "the first installation")
        second = self.host.pair_client(LOGIN, self.UNIQUEID, name="Bedroom", identity=second.identity)
        for native, name in ((first, "first"), (second, "second")):
            self.assert_paired(native, True, "the %s installation once both paired" % name)
            self.launch_and_cancel(native)
        devices = web.get("/api/clients/list").json()["named_certs"]
        self.assertEqual([device["name"] for device in devices], ["Living room", "Bedroom"])
        self.assertNotEqual(devices[0]["uuid"], devices[1]["uuid"])

        self.restart(first, second)
        self.assertEqual(self.client().get("/api/clients/list").json()["named_certs"], devices)
        for native, name in ((first, "first"), (second, "second")):
            self.assert_paired(native, True, "the %s installation after a restart" % name)

        self.assertEqual(self.client().post("/api/clients/unpair", {"uuid": devices[0]["uuid"]}).json(),
                         {"status": True})
        self.assertEqual(self.client().get("/api/clients/list").json()["named_certs"], devices[1:])
        self.assert_paired(first, False, "the unpaired installation")
        self.assert_paired(second, True, "the installation left paired")
        self.launch_and_cancel(second)

        self.restart(first, second)
        self.assertEqual(self.client().get("/api/clients/list").json()["named_certs"], devices[1:])
        self.assert_paired(first, False, "the unpaired installation after a restart")
        self.assert_paired(second, True, "the installation left paired, after a restart")


@unittest.skipUnless(os.geteuid() == 0, "a network namespace of the test's own needs root")
class ConnectionsSharingOneClientPort(Host):
    """Two live connections from one client address and port to two
    addresses of the host, as clients behind a port-preserving NAT make
    them: each request is judged by its own connection's handshake, not by
    whichever handshake from that address and port came last. In a network
    namespace of the test's own, whose loopback holds both host addresses."""

    PAIRED, STRANGER = "00000000000000AA", "00000000000000BB"
    HOST_ADDRESSES = ("127.0.0.1", "127.0.0.2", "127.0.0.3")

    @classmethod
    def setUpClass(cls):
        cls.outside = open("/proc/thread-self/ns/net")
        network_namespaces.enter_new()
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        network_namespaces.enter(cls.outside)
        cls.outside.close()

    def stranger_judged(self, connect):
        """`connect()`'s connection, once the host has judged its handshake."""
        mark = len(self.host.process.output)
        connection = connect()
        self.host.process.wait_for("SSL Verification error", after=mark, timeout=30)
        time.sleep(0.3)
        return connection

    def test_each_request_is_judged_by_its_own_connection(self):
        paired = self.host.pair_client(LOGIN, self.PAIRED)
        stranger = PairingClient(self.host.base_port, uniqueid=self.STRANGER)
        to_paired, to_stranger, to_stranger_again = self.HOST_ADDRESSES
        for port, stranger_first in ((47001, True), (47002, False)):
            order = "the stranger's handshake first" if stranger_first else "the paired client's handshake first"
            with self.subTest(order):
                if stranger_first:
                    theirs = self.stranger_judged(lambda: stranger.connect_from_port(port, to_stranger))
                    again = self.stranger_judged(lambda: stranger.connect_from_port(port, to_stranger_again))
                    mine = paired.connect_from_port(port, to_paired)
                    time.sleep(0.3)
                else:
                    mine = paired.connect_from_port(port, to_paired)
                    time.sleep(0.3)
                    theirs = self.stranger_judged(lambda: stranger.connect_from_port(port, to_stranger))
                    again = self.stranger_judged(lambda: stranger.connect_from_port(port, to_stranger_again))
                applist = stranger.send_on(theirs, "/applist").xml()
                self.assertEqual(applist.attrib["status_code"], "401", order)
                self.assertEqual(applist.findall("App"), [], order)
                capabilities = stranger.send_on(again, "/api/transfer/capabilities")
                self.assertEqual((capabilities.status, json.loads(capabilities.body)),
                                 (401, {"status": False, "error": "Pair with this Host before transferring files"}),
                                 order)
                info = paired.send_on(mine, "/serverinfo").xml()
                self.assertEqual(info.findtext("PairStatus"), "1", order)


class System(Host):
    # No companion program and no sound server: its window cannot open and
    # the microphone test finds no source.
    environment = {"PULSE_SERVER": "unix:/nonexistent/veltrane-no-sound-server", "PULSE_CLIENTCONFIG": "/dev/null"}

    def test_logs_capabilities_and_companion_without_program(self):
        client = self.client()
        logs = client.get("/api/logs")
        self.assertEqual((logs.status, logs.header("Content-Type")), (200, "text/plain"))
        self.assertEqual(logs.header("X-Frame-Options"), "DENY")
        self.assertIn(b"Info: Starting main loop", logs.body)
        # This machine is no supported distribution.
        self.assertEqual(client.get("/api/system/capabilities").json(),
                         {"shutdown_distribution": "debian", "shutdown_supported": False, "status": True})
        self.assert_refused(client.post("/api/system/shutdown"),
                            "Host shutdown is only supported on Linux Mint or Ubuntu Veltrane hosts")
        self.assertEqual(client.post("/api/sonobus/open-ui").json(), {"error": "Failed to launch Sonobus UI", "status": False})
        self.assertEqual(client.post("/api/sonobus/test-mic/start").json(),
                         {"active": False, "error": "Failed to start test mic", "level": 0.0, "status": False})
        self.assertEqual(client.post("/api/sonobus/test-mic/stop").body, b'{"active":false,"level":0.0,"status":true}')
        self.assertEqual(client.get("/api/sonobus/test-mic").json(), {"active": False, "level": 0.0, "status": True})
        self.assertEqual(client.post("/api/reset-display-device-persistence").json(), {"status": True})

    def test_actions_need_a_json_request(self):
        client = self.client()
        for path in ("/api/system/shutdown", "/api/reset-display-device-persistence", "/api/sonobus/open-ui",
                     "/api/sonobus/test-mic/start", "/api/sonobus/test-mic/stop"):
            # What a cross-site form can send with the browser's cached login.
            self.assert_refused(client.post(path, "a=1", content_type="application/x-www-form-urlencoded"),
                                "Content type mismatch", path)
            self.assert_refused(client.post(path, content_type=None), "Content type not provided", path)


class AcceptedShutdown(Host):
    """An Ubuntu release description and stand-in power-off commands."""

    @classmethod
    def prepare(cls):
        bin_directory = os.path.join(cls.root, "bin")
        os.makedirs(bin_directory)
        cls.record = os.path.join(cls.root, "power-off")
        for name, status in (("busctl", 1), ("systemctl", 0)):
            path = os.path.join(bin_directory, name)
            write(path, '#!/bin/sh\necho "%s $*" >> %s\nexit %d\n' % (name, cls.record, status))
            os.chmod(path, 0o755)
        release = os.path.join(cls.root, "os-release")
        write(release, 'NAME="Ubuntu"\nID=ubuntu\nID_LIKE=debian\n')
        cls.host.environment.update(VELTRANE_TEST_OS_RELEASE=release,
                                    PATH=bin_directory + ":" + cls.host.environment["PATH"])

    def test_the_first_command_that_works_powers_off(self):
        client = self.client()
        self.assertEqual(client.get("/api/system/capabilities").json(),
                         {"shutdown_distribution": "ubuntu", "shutdown_supported": True, "status": True})
        self.assertEqual(client.post("/api/system/shutdown").json(), {"message": "Shutdown initiated", "status": True})
        self.assertEqual(read(self.record).splitlines(), [
            "busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager PowerOff b true",
            "systemctl poweroff --no-wall --no-ask-password"])
        self.host.process.wait_for("Info: Web UI: shutdown request accepted")


class UnwritableFiles(Host):
    """The configuration file, the applications file and the covers
    directory read-only (a mount namespace of the host's own), the users
    database under a regular file."""

    settings = {}

    @classmethod
    def prepare(cls):
        config = cls.host.config
        covers = os.path.join(config, "covers")
        os.makedirs(covers)
        write(os.path.join(covers, "kept.png"), "old cover")
        write(cls.host.config_file, "locale = en\n")
        blocker = os.path.join(cls.root, "regular-file")
        write(blocker, "")
        cls.host.settings["auth_db_path"] = os.path.join(blocker, "users.db")
        cls.host.command_prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   'for p in "$0" "$1" "$2"; do mount --bind -o ro "$p" "$p" || exit 1; done; '
                                   'shift 2; exec "$@"', cls.host.config_file, cls.host.apps_file, covers]

    def test_failed_writes_are_reported_and_keep_the_old_files(self):
        client = self.client()
        config_before, apps_before = read(self.host.config_file), read(self.host.apps_file)
        # A file mounted on itself cannot be replaced.
        self.assert_refused(client.post("/api/config", {"locale": "de"}),
                            "Failed to write the configuration file: Device or resource busy")
        self.assert_refused(client.post("/api/apps", {"name": "x", "index": -1}), "Failed to write the applications file")
        self.assert_refused(client.delete("/api/apps/0"), "Failed to write the applications file")
        self.assert_refused(client.post("/api/covers/upload", {"key": "kept", "data": "bmV3"}), "Failed to save cover")
        self.assertEqual((read(self.host.config_file), read(self.host.apps_file)), (config_before, apps_before))
        self.assertEqual(read(os.path.join(self.host.config, "covers", "kept.png")), "old cover")
        refused = "Auth DB error: %s: unable to open database file" % self.host.settings["auth_db_path"]
        self.assert_refused(client.get("/api/auth/users"), refused)
        self.assert_refused(client.post("/api/auth/users", {"username": "bo", "password": "secret12"}), refused)
        self.assert_refused(client.delete("/api/auth/users/bo"), refused)
        self.host.process.wait_for("Error: " + refused)


class FullDisk(unittest.TestCase):
    """The configuration directory, which holds the paired devices, on a
    small tmpfs that the test fills while the host runs."""

    def test_pairing_and_unpairing_fail_and_a_restart_shows_what_the_client_was_told(self):
        host = WebHost(root=tempfile.mkdtemp(prefix="web-api-e2e-"))
        self.addCleanup(host.cleanup)
        disk = SmallDisk(host.config)
        self.addCleanup(disk.close)
        host.command_prefix = disk.prefix
        host.start()
        host.create_login(*LOGIN)
        kept = host.pair_client(LOGIN, "KEPT-CLIENT", name="Kept")
        web = host.client(login=LOGIN)
        paired = web.get("/api/clients/list").json()["named_certs"]
        disk.fill()

        lost, last = host.try_pairing(LOGIN, "LOST-CLIENT", name="Lost")
        full = "Couldn't write %s: No space left on device" % os.path.join(host.config, "veltrane_state.json")
        self.assertEqual((last.findtext("paired"), last.attrib),
                         ("0", {"status_code": "400", "status_message": "Failed to save the pairing: " + full}))
        self.assertEqual(lost.server_info(https=True).findtext("PairStatus"), "0")
        host.process.wait_for("veltrane_state.json: No space left on device")
        for path, body in (("/api/clients/unpair", {"uuid": paired[0]["uuid"]}), ("/api/clients/unpair-all", {})):
            reply = web.post(path, body)
            self.assertEqual((reply.status, reply.json()["error"]),
                             (400, "Failed to save the paired devices; nothing was unpaired. " + full), path)
        self.assertEqual(web.get("/api/clients/list").json()["named_certs"], paired)
        self.assertEqual(kept.server_info(https=True).findtext("PairStatus"), "1")

        host.stop()
        host.start()
        self.assertEqual(web.get("/api/clients/list").json()["named_certs"], paired)
        self.assertEqual(kept.server_info(https=True).findtext("PairStatus"), "1")
        self.assertEqual(lost.server_info(https=True).findtext("PairStatus"), "0")
        disk.free()
        self.assertEqual(host.try_pairing(LOGIN, "LOST-CLIENT")[1].findtext("paired"), "1", "room again")


class StaleTemporaryFiles(unittest.TestCase):
    """A host killed in the middle of saving the applications, by the file
    size limit it runs into there, and the next start."""

    def test_the_next_start_removes_what_killed_saves_of_the_host_left(self):
        host = WebHost(root=tempfile.mkdtemp(prefix="web-api-e2e-"))
        self.addCleanup(host.cleanup)
        # Larger than the limit below, so that its next save cannot finish.
        write(host.apps_file, json.dumps({"env": {"PADDING": "x" * (8 << 20)}, "apps": [{"name": "Desktop"}]}))
        host.start()
        host.create_login(*LOGIN)
        killed = host.process.process.pid
        limit = os.path.getsize(os.path.join(host.config, "veltrane.log")) + (4 << 20)
        resource.prlimit(killed, resource.RLIMIT_FSIZE, (limit, limit))
        try:
            host.client(login=LOGIN).post("/api/apps", {"name": "Steam", "index": -1})
        except OSError:
            pass  # the host died before it answered
        self.assertEqual(host.process.process.wait(60), -signal.SIGXFSZ)
        host.stop()
        left = [name for name in os.listdir(host.config) if name.startswith("apps.json.tmp.")]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^apps\.json\.tmp\.%d\.\d+$" % killed)

        writer = subprocess.Popen(["sleep", "600"])  # another process, perhaps saving right now
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        removed = {"veltrane.conf.tmp.%d.3" % killed, "veltrane_state.json.tmp.%d.0" % killed}
        kept = {"apps.json.tmp.%d.7" % writer.pid, "apps.json.tmp.%d.x" % killed, "apps.json.tmp.%d" % killed,
                "notes.json.tmp.%d.0" % killed}
        for name in removed | kept:
            write(os.path.join(host.config, name), "partial")
        elsewhere = os.path.join(host.root, "apps.json.tmp.%d.0" % killed)
        write(elsewhere, "not in a directory of the host's")

        host.start()
        self.assertEqual({name for name in os.listdir(host.config) if ".tmp." in name}, kept)
        self.assertTrue(os.path.exists(elsewhere))
        host.process.wait_for("Removed a stale temporary file [%s]" % os.path.join(host.config, left[0]))
        self.assertEqual(json.loads(read(host.apps_file))["apps"], [{"name": "Desktop"}])


if __name__ == "__main__":
    unittest.main()
