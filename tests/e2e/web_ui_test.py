"""The web administration server of the host itself: first run, the access
gate by address class and by Basic login, the failed-login limit, pages,
images and assets, the default routes, the credentials and PIN API, readiness
during start-up and restart.

Runs the host named by VELTRANE_HOST, and itself, in a network namespace of
their own; LAN and WAN callers come from another one joined to it by a veth
pair.
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from caller_namespace import (CallerNamespace, addresses_of_one_64, enter_private_network,  # noqa: E402
                              one_address_in_each_64)
from connection_limits import ConnectionLimitChecks, read_until_closed  # noqa: E402
from host_process import RssProbe, assert_growth_below, small_quarantine  # noqa: E402
from pairing_client import PairingClient  # noqa: E402
from web_client import WebClient, basic  # noqa: E402
from web_host import SOURCE_DIR, WebHost, deadline_loop  # noqa: E402

WEB_DIRECTORY = os.path.join(SOURCE_DIR, "share", "web")
WWW_AUTHENTICATE = 'Basic realm="Veltrane Ruvazazavi Host", charset="UTF-8"'
SECURITY = {"X-Frame-Options": "DENY", "Content-Security-Policy": "frame-ancestors 'none';"}
NOT_FOUND = b'{"error":"Not Found","status_code":404}'
BAD_REQUEST = b'{"error":"Bad Request","status":false,"status_code":400}'
UNAUTHORIZED = b'{"error":"Unauthorized","status":false,"status_code":401}'

# This test and its hosts in a network namespace of their own (see
# caller_namespace.py), entered before any host or thread starts.
enter_private_network()


def read(path):
    with open(path, "rb") as source:
        return source.read()


def private_web_directory(root):
    """A copy of the installed pages with the traps of the asset tests: a link
    out of the asset directory, an extension in capitals, a directory and a
    FIFO."""
    web = os.path.join(root, "web")
    shutil.copytree(WEB_DIRECTORY, web)
    os.symlink(os.path.join(web, "index.html"), os.path.join(web, "assets", "outside.css"))
    shutil.copy(os.path.join(web, "assets", "common.js"), os.path.join(web, "assets", "upper.JS"))
    os.makedirs(os.path.join(web, "assets", "folder.css"))
    os.mkfifo(os.path.join(web, "assets", "fifo.css"))
    return web


class Host(unittest.TestCase):
    """A host per test class, started in setUpClass."""

    settings = {}
    environment = {}
    login = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-ui-e2e-")
        cls.web = cls.web_directory(cls.root)
        cls.host = WebHost(dict({"min_log_level": "debug"}, **cls.settings), root=cls.root,
                           environment=dict({"VELTRANE_TEST_WEB_DIR": cls.web}, **cls.environment))
        cls.host.start()
        if cls.login:
            cls.host.create_login(*cls.login)

    @classmethod
    def web_directory(cls, root):
        return private_web_directory(root)

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def client(self, **options):
        options.setdefault("login", self.login)
        return self.host.client(**options)

    def assert_security_headers(self, reply):
        for name, value in SECURITY.items():
            self.assertEqual(reply.header(name), value, (name, reply))


class FirstRun(Host):
    def test_gated_routes_send_to_the_welcome_page_until_a_login_exists(self):
        for method, path in (("GET", "/"), ("GET", "/pin"), ("GET", "/api/readiness"), ("POST", "/api/restart"),
                             ("GET", "/config/")):
            reply = self.client().request(method, path, body={} if method == "POST" else None)
            self.assertEqual(reply.status, 307, (method, path, reply))
            self.assertEqual(reply.header("Location"), "/welcome")
            self.assertEqual(reply.header("Content-Length"), "0")
            self.assertEqual(reply.body, b"")
            self.assert_security_headers(reply)

    def test_welcome_page_locale_and_images_need_no_login(self):
        welcome = self.client().get("/welcome")
        self.assertEqual(welcome.status, 200)
        self.assertEqual(welcome.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(welcome.body, read(os.path.join(self.web, "welcome.html")))
        self.assert_security_headers(welcome)
        for field in ("newUsername", "newPassword", "confirmNewPassword"):
            self.assertIn(('name="%s"' % field).encode(), welcome.body)
        self.assertEqual(self.client().get("/welcome/").status, 200)

        locale = self.client().get("/api/configLocale")
        self.assertEqual((locale.status, locale.body), (200, b'{"locale":"en","status":true}'))
        self.assertEqual(locale.header("Content-Type"), "application/json")
        self.assert_security_headers(locale)

    def test_images(self):
        icon = read(os.path.join(self.web, "images", "qlmlogo.ico"))
        for path, body, content_type in (
                ("/images/veltrane.ico", icon, "image/x-icon"),
                ("/images/qlmlogo.ico", icon, "image/x-icon"),
                ("/images/qlmlogoXico", icon, "image/x-icon"),  # the unescaped dot matches any character
                ("/images/qlmlogo.svg", read(os.path.join(self.web, "images", "qlmlogo.svg")), "image/svg+xml"),
                ("/images/logo-veltrane-45.png", read(os.path.join(self.web, "images", "logo-veltrane-45.png")),
                 "image/png")):
            reply = self.client().get(path)
            self.assertEqual((reply.status, reply.header("Content-Type")), (200, content_type), path)
            self.assertEqual(reply.body, body, path)
            self.assertEqual(reply.header("Content-Length"), str(len(body)))
            self.assert_security_headers(reply)
        self.assertEqual(self.client().get("/images/qlmlogoXsvg").status, 404, "the SVG route's dot is escaped")

    def test_assets_stay_inside_their_directory(self):
        style = self.client().get("/assets/style.css")
        self.assertEqual((style.status, style.header("Content-Type")), (200, "text/css"))
        self.assertEqual(style.body, read(os.path.join(self.web, "assets", "style.css")))
        self.assert_security_headers(style)
        script = self.client().get("/assets/common.js")
        self.assertEqual((script.status, script.header("Content-Type")), (200, "application/javascript"))

        for path, status in (("/assets/../index.html", 400), ("/assets/../../web/password.html", 400),
                             ("/assets/outside.css", 400), ("/assets/upper.JS", 400), ("/assets/folder.css", 400),
                             ("/assets/missing.css", 404), ("/assets/%2e%2e/index.html", 404),
                             ("/assets/fifo.css", 404)):
            reply = self.client().get(path)
            self.assertEqual(reply.status, status, (path, reply))
            self.assertEqual(reply.body, BAD_REQUEST if status == 400 else NOT_FOUND, path)
            self.assertEqual(reply.header("Content-Type"), "application/json")
        self.host.process.wait_for("Warning: Web UI: couldn't read [%s]: not a regular file"
                                   % os.path.join(self.web, "assets", "fifo.css"))
        canonical = os.path.realpath(os.path.join(self.web, "index.html"))
        self.host.process.wait_for('Warning: Someone requested a path "%s" that is outside the assets folder'
                                   % canonical)

    def test_default_routes(self):
        for method, path, status, body in (
                ("GET", "/nothing-here", 404, NOT_FOUND),
                ("GET", "/api/vms/5", 404, NOT_FOUND),  # only VM hosting serves its paths
                ("DELETE", "/nothing-here", 400, BAD_REQUEST),
                ("POST", "/api/nothing", 400, BAD_REQUEST),
                ("PUT", "/", 400, BAD_REQUEST),
                ("PATCH", "/api/readiness", 400, BAD_REQUEST)):
            reply = self.client().request(method, path, body=None, content_type=None)
            self.assertEqual((reply.status, reply.body), (status, body), (method, path))
            self.assertEqual(reply.header("Content-Type"), "application/json")
            self.assert_security_headers(reply)

    def test_other_address_classes_get_403_until_a_login_exists(self):
        callers = CallerNamespace()
        self.addCleanup(callers.close)
        status, head, body = callers.curl(callers.lan_host, self.host.web_port, "/")
        self.assertEqual((status, body), (403, b""))
        self.assertEqual([line for line in head.split("\r\n")[1:] if line], ["Content-Length: 0"])
        self.host.process.wait_for("Info: Web UI: [%s] -- denied" % callers.lan_caller)
        status, _, body = callers.curl(callers.lan_host, self.host.web_port, "/welcome")
        self.assertEqual((status, body), (200, read(os.path.join(self.web, "welcome.html"))))
        status, _, body = callers.curl(callers.wan_host, self.host.web_port, "/api/configLocale")
        self.assertEqual((status, body), (200, b'{"locale":"en","status":true}'))
        # The first login may only be made from this machine.
        status, _, _ = callers.curl(callers.lan_host, self.host.web_port, "/api/password", method="POST",
                                    headers=["Content-Type: application/json"],
                                    body='{"newUsername":"x","newPassword":"y","confirmNewPassword":"y"}')
        self.assertEqual(status, 403)


class LoginGate(Host):
    settings = {"origin_web_ui_allowed": "lan"}
    login = ("Admin", "s3cret pass")

    def test_address_classes_at_level_lan(self):
        callers = CallerNamespace()
        self.addCleanup(callers.close)
        status, head, body = callers.curl(callers.wan_host, self.host.web_port, "/", headers=[
            "Authorization: " + basic(*self.login)])
        self.assertEqual((status, body), (403, b""))
        self.assertNotIn("X-Frame-Options", head)
        self.host.process.wait_for("Info: Web UI: [%s] -- denied" % callers.wan_caller)
        status, head, body = callers.curl(callers.lan_host, self.host.web_port, "/")
        self.assertEqual((status, body), (401, UNAUTHORIZED))
        self.assertIn("WWW-Authenticate: " + WWW_AUTHENTICATE, head)
        status, _, body = callers.curl(callers.lan_host, self.host.web_port, "/", headers=[
            "Authorization: " + basic(*self.login)])
        self.assertEqual((status, body), (200, read(os.path.join(self.web, "index.html"))))

    def test_basic_credentials_rules(self):
        user, password = self.login
        token = basic(user, password).split(" ")[1]
        client = self.client(source="127.0.0.3", login=False)
        for authorization, status in (
                (basic(user, password), 200),
                (basic(user.lower(), password), 200),  # the user name ignores case
                ("basic " + token, 200),  # so does the scheme
                ("BASIC " + token, 200),
                (basic(user, password.upper()), 401),  # the password does not
                (basic(user, ""), 401),
                ("Basic " + "QWRtaW4=", 401),  # no ":"
                ("Bearer " + token, 401),
                ("Basic" + token, 401),
                ("Basic " + token[:-1], 401),  # not Base64
                (None, 401)):
            reply = client.get("/", headers={"Authorization": authorization} if authorization else {})
            self.assertEqual(reply.status, status, authorization)
            if status == 401:
                self.assertEqual(reply.body, UNAUTHORIZED)
                self.assertEqual(reply.header("WWW-Authenticate"), WWW_AUTHENTICATE)
                self.assertEqual(reply.header("Content-Type"), "application/json")
                self.assert_security_headers(reply)

    def test_welcome_page_sends_to_home_once_a_login_exists(self):
        reply = self.client(login=False).get("/welcome")
        self.assertEqual((reply.status, reply.header("Location"), reply.body), (307, "/", b""))

    def test_pages_and_an_empty_page_file(self):
        for path in ("/", "/pin", "/password/", "/troubleshooting"):
            reply = self.client().get(path)
            self.assertEqual(reply.status, 200, path)
            self.assertEqual(reply.header("Content-Type"), "text/html; charset=utf-8")
            self.assert_security_headers(reply)
        # The VM page with its own headers; emptied, it is the empty text with the same headers.
        page = os.path.join(self.web, "vms.html")
        installed = read(page)
        for body in (installed, b""):
            with open(page, "wb") as out:
                out.write(body)
            reply = self.client().get("/vms")
            self.assertEqual((reply.status, reply.body, reply.header("Content-Length")), (200, body, str(len(body))))
            self.assertEqual(reply.header("Cache-Control"), "no-cache, no-store, must-revalidate")
            self.assertEqual((reply.header("Pragma"), reply.header("Expires")), ("no-cache", "0"))
        with open(page, "wb") as out:
            out.write(installed)

    def test_the_debug_log_redacts_credentials(self):
        mark = len(self.host.process.output)
        self.client(login=False).get("/pin?x=1&y=a%20b", headers={"authorization": basic(*self.login)})
        # Headers and query arguments come in no fixed order.
        for line in ("METHOD :: GET", "DESTINATION :: /pin", "authorization -- CREDENTIALS REDACTED", " [--] ",
                     "x -- 1", "y -- a b"):
            self.host.process.wait_for("Debug: " + line + "\n", after=mark)
        self.assertNotIn(basic(*self.login).split(" ")[1], self.host.log())

    def test_failed_logins_lock_out_one_address_for_a_minute(self):
        guesser = self.client(source="127.0.0.4", login=False)
        mark = len(self.host.process.output)
        for attempt in range(10):
            self.assertEqual(guesser.get("/", login=("Admin", "guess %d" % attempt)).status, 401)
        self.assertEqual(guesser.get("/", login=self.login).status, 401, "locked out: the right login is not checked")
        self.host.process.wait_for("Info: Web UI: [127.0.0.4] -- too many failed logins", after=mark)
        self.assertEqual(self.client(source="127.0.0.5").get("/").status, 200, "other addresses are not affected")

        # A success clears the count: nine failures, a success, nine more never lock out.
        careful = self.client(source="127.0.0.6", login=False)
        for round in range(2):
            for attempt in range(9):
                self.assertEqual(careful.get("/", login=("Admin", "wrong")).status, 401)
            self.assertEqual(careful.get("/", login=self.login).status, 200, round)

        # The current-password check of a login change counts as well.
        changer = self.client(source="127.0.0.7")
        for attempt in range(10):
            reply = changer.post("/api/password", {"currentUsername": "Admin", "currentPassword": "guess",
                                                   "newPassword": "x", "confirmNewPassword": "x"})
            self.assertEqual(reply.json()["error"], "Invalid Current Credentials")
        self.assertEqual(changer.get("/").status, 401)
        self.assertEqual(self.host.process.output.count("[127.0.0.7] -- too many failed logins"), 1)


class BodiesAndConnections(ConnectionLimitChecks, Host):
    """What a request's head decides before its body is read, and the
    connections the server keeps open at once."""

    settings = {"origin_web_ui_allowed": "lan"}
    environment = small_quarantine()
    login = ("Admin", "s3cret pass")
    held_request = (b"POST /api/clients/unpair HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 10\r\n\r\n")
    served_request = b"GET /api/configLocale HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
    served_reply = b"HTTP/1.1 200 "

    def test_a_refused_address_is_refused_before_its_body(self):
        callers = CallerNamespace()
        self.addCleanup(callers.close)
        with RssProbe(self.host.process.process.pid) as probe:
            sending = callers.stream_body(callers.wan_host, self.host.web_port, "/api/config", 256 << 20,
                                          ["Content-Type:application/json", "Authorization:" + basic(*self.login)])
            status, _ = sending.communicate(timeout=300)
        self.assertEqual(status.strip(), "403")
        assert_growth_below(self, probe, 64 << 20)
        self.assertIsNone(self.host.process.process.poll(), "the host exited")

    def test_json_bodies_past_their_limit_get_413(self):
        headers = {"Content-Type": "application/json", "Authorization": basic(*self.login)}
        client = WebClient(self.host.web_port)
        for path in ("/api/clients/unpair", "/api/config", "/no/such/route"):
            with self.subTest(path=path):
                self.assertNotEqual(client.stream("POST", path, 64 << 10, headers), 413)
                self.assertEqual(client.stream("POST", path, (64 << 10) + 1, headers), 413)
        # A cover image is larger: its route takes more, from a caller who logged in.
        self.assertEqual(client.stream("POST", "/api/covers/upload", 1 << 20, headers), 400)
        self.assertEqual(client.stream("POST", "/api/covers/upload", 1 << 20, {"Content-Type": "application/json"}), 401)
        self.assertEqual(client.stream("POST", "/api/covers/upload", 13 << 20, headers), 413)

    def test_connections_are_bounded_per_address_and_in_total(self):
        self.assert_connection_limits(self.host.web_port, True, 6, 32, 128)


class CallersOfOneNetwork(ConnectionLimitChecks, Host):
    """An IPv6 /64 is one caller, however many of its addresses it uses (one
    machine or one customer line holds it whole), for the failed-login limit
    and the connection limits; and a lock-out is never forgotten to make
    room for other addresses."""

    settings = {"origin_web_ui_allowed": "lan", "address_family": "both"}
    login = ("Admin", "s3cret pass")
    held_request = BodiesAndConnections.held_request
    served_request = BodiesAndConnections.served_request
    served_reply = BodiesAndConnections.served_reply

    def test_failed_logins_of_one_64_lock_all_of_it_out(self):
        guessers = addresses_of_one_64(1, 11)
        for attempt, source in enumerate(guessers[:10]):
            reply = self.client(source=source, address="::1").get("/", login=("Admin", "guess %d" % attempt))
            self.assertEqual(reply.status, 401, source)
        self.assertEqual(self.client(source=guessers[10], address="::1").get("/").status, 401,
                         "another address of the /64 was checked")
        self.host.process.wait_for("Info: Web UI: [%s] -- too many failed logins" % guessers[9])
        self.assertEqual(self.client(source=addresses_of_one_64(2, 1)[0], address="::1").get("/").status, 200,
                         "the next /64 is not affected")

    def test_one_64_holds_the_connections_of_one_address(self):
        holders, other = addresses_of_one_64(3, 9), addresses_of_one_64(4, 1)[0]
        port = self.host.web_port
        for index in range(32):
            self.hold(port, holders[index % 8], True)
        self.assertTrue(self.refused(port, holders[8], True), "a connection past the /64's limit was served")
        self.assert_served(port, other, True)

    def test_a_lock_out_outlasts_failures_from_thousands_of_other_addresses(self):
        locked = "127.0.9.1"
        for attempt in range(10):
            self.assertEqual(self.client(source=locked).get("/", login=("Admin", "guess %d" % attempt)).status, 401)
        started = time.monotonic()
        # More addresses than the failed-login table holds, one failure each.
        sources = ["127.1.%d.%d" % (number // 250, number % 250 + 1) for number in range(4200)]
        statuses = failed_logins_from(self.host.web_port, sources)
        self.assertEqual(statuses, {b"HTTP/1.1 401": 4200})
        if time.monotonic() - started > 55:
            self.skipTest("the machine made the guesses too slowly to tell within the lock-out's minute")
        self.assertEqual(self.client(source=locked).get("/").status, 401, "the lock-out was forgotten")
        self.assertEqual(self.client(source="127.0.9.2").get("/").status, 200)


def failed_logins_from(port, sources, threads=8, each=1):
    """`each` logins without a ":" (a failure that needs no password check)
    from each of `sources`, eight sources at a time, sent at once over one
    connection per source, TLS resumed from an earlier session to spare the
    server its signatures; the status lines counted."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    pending = iter(sources)
    lock = threading.Lock()
    statuses, session = {}, [None]
    guess = b"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic bm8gY29sb24=\r\n"
    requests = (guess + b"\r\n") * (each - 1) + guess + b"Connection: close\r\n\r\n"

    def guess_from_each():
        while True:
            with lock:
                source = next(pending, None)
            if source is None:
                return
            target = "::1" if ":" in source else "127.0.0.1"
            raw = socket.create_connection((target, port), 60, source_address=(source, 0))
            with context.wrap_socket(raw, session=session[0]) as sock:
                sock.sendall(requests)
                received = read_until_closed(sock)
                with lock:
                    for status in re.findall(rb"HTTP/1\.1 \d{3}", received):
                        statuses[status] = statuses.get(status, 0) + 1
                    session[0] = sock.session

    workers = [threading.Thread(target=guess_from_each) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(300)
    return statuses


class StrangersFillingTheFailedLoginTable(Host):
    """A stranger with a /52 of IPv6 locks out every one of its 4096 /64s:
    the table of failed logins is full of lock-outs, and a new address
    counts as locked out; this machine's own addresses still sign in."""

    settings = {"origin_web_ui_allowed": "lan", "address_family": "both"}
    login = ("Admin", "s3cret pass")

    def test_the_owner_still_signs_in_from_this_machine(self):
        strangers = one_address_in_each_64(0x1000, 4096)
        statuses = failed_logins_from(self.host.web_port, strangers, each=10)
        self.assertEqual(statuses, {b"HTTP/1.1 401": 40960})
        # Only while every /64 is locked out does a new one count as locked out too.
        newcomer = addresses_of_one_64(0x2000, 1)[0]
        if self.client(source=newcomer, address="::1").get("/").status != 401:
            self.skipTest("the machine made the guesses too slowly to have every /64 locked out at once")
        for source, address in (("127.0.0.1", "127.0.0.1"), ("::1", "::1")):
            self.assertEqual(self.client(source=source, address=address).get("/").status, 200, source)
        # Their own failures still lock them out.
        for attempt in range(10):
            self.client(source="127.0.0.5").get("/", login=("Admin", "guess %d" % attempt))
        self.assertEqual(self.client(source="127.0.0.5").get("/").status, 401)


class AMisspeltAccessLevel(Host):
    """`origin_web_ui_allowed` written in capitals: a value the host cannot
    read, which opens the web UI to this machine only."""

    settings = {"origin_web_ui_allowed": "LAN"}
    login = ("Admin", "s3cret pass")

    def test_only_this_machine_reaches_the_web_ui(self):
        callers = CallerNamespace()
        self.addCleanup(callers.close)
        for target in (callers.wan_host, callers.lan_host):
            status, _, body = callers.curl(target, self.host.web_port, "/api/config",
                                           headers=["Authorization: " + basic(*self.login)])
            self.assertEqual((status, body), (403, b""), target)
        self.assertEqual(self.client().get("/api/config").status, 200)
        self.host.process.wait_for("Warning: config: [origin_web_ui_allowed] = [LAN] on the command line is not one "
                                   "of [pc, lan, wan]; [pc] counts", timeout=5)


class AnEmptyWebDirectory(Host):
    """A host whose pages are not where it looks for them, as one built with
    plain cmake and run from its build tree, or a damaged install."""

    LOGIN = ("Admin", "s3cret pass")
    MISSING = b"The host cannot find this page (%s): its installation is incomplete; its log names where it looked.\n"

    @classmethod
    def web_directory(cls, root):
        empty = os.path.join(root, "empty-web")
        os.makedirs(empty)
        return empty

    def assert_missing(self, reply, page):
        self.assertEqual((reply.status, reply.header("Content-Type"), reply.body),
                         (500, "text/plain; charset=utf-8", self.MISSING % page.encode()))

    def test_a_missing_page_is_an_error_and_the_log_names_the_directory_once(self):
        self.assert_missing(self.client(login=False).get("/welcome"), "welcome.html")
        self.host.create_login(*self.LOGIN)
        for path, page in (("/", "index.html"), ("/pin", "pin.html"), ("/", "index.html")):
            self.assert_missing(self.client(login=self.LOGIN).get(path), page)
        warning = "Warning: Web UI: page [welcome.html] is missing; the host looks for its pages in [%s/]" % self.web
        self.assertEqual(self.host.process.output.count("is missing; the host looks for its pages in"), 1,
                         self.host.process.output[-3000:])
        self.assertIn(warning, self.host.log())


class CredentialsAndPin(Host):
    login = ("dana", "first password")

    def test_login_changes(self):
        client = self.client(source="127.0.0.8")
        for body, error in (
                ({"currentUsername": "dana", "currentPassword": "wrong", "newPassword": "a", "confirmNewPassword": "a"},
                 "Invalid Current Credentials"),
                ({"currentUsername": "dana", "currentPassword": "first password", "newPassword": "a",
                  "confirmNewPassword": "b"}, "Password Mismatch"),
                ({"currentUsername": "dana", "currentPassword": "first password", "newPassword": "",
                  "confirmNewPassword": ""}, "Password Mismatch"),
                ({"currentPassword": "first password", "newPassword": "a", "confirmNewPassword": "a"},
                 "Invalid Username"),
                # Longer than a sign-in's request head could carry.
                ({"currentUsername": "dana", "currentPassword": "first password", "newUsername": "d" * 4097,
                  "newPassword": "a", "confirmNewPassword": "a"}, "The user name is longer than 4096 bytes"),
                ({"currentUsername": "dana", "currentPassword": "first password", "newPassword": "p" * 4097,
                  "confirmNewPassword": "p" * 4097}, "The password is longer than 4096 bytes")):
            reply = client.post("/api/password", body)
            self.assertEqual((reply.status, reply.json()),
                             (400, {"error": error, "status": False, "status_code": 400}), body)
        typed = client.post("/api/password", {"currentUsername": "dana", "currentPassword": "first password",
                                              "newPassword": "a", "confirmNewPassword": 5})
        self.assertEqual(typed.status, 400)
        self.assertIn("type_error", typed.json()["error"])
        self.host.process.wait_for("Warning: SavePassword: [json.exception.type_error")
        self.assertEqual(client.post("/api/password", b"{not json").status, 400)
        self.assertEqual(client.post("/api/password", {}, content_type="text/plain").json()["error"],
                         "Content type mismatch")

        # A current user name in other letter case is accepted; an empty new
        # user name keeps the current one.
        changed = client.post("/api/password", {"currentUsername": "DANA", "currentPassword": "first password",
                                                "newUsername": "", "newPassword": "second", "confirmNewPassword": "second"})
        self.assertEqual((changed.status, changed.body), (200, b'{"status":true}'))
        self.assertEqual(client.get("/", login=("dana", "first password")).status, 401)
        self.assertEqual(client.get("/", login=("dana", "second")).status, 200)
        renamed = client.post("/api/password", {"currentUsername": "dana", "currentPassword": "second",
                                                "newUsername": "erin", "newPassword": "first password",
                                                "confirmNewPassword": "first password"}, login=("dana", "second"))
        self.assertEqual(renamed.status, 200)
        self.assertEqual(client.get("/", login=("erin", "first password")).status, 200)
        self.assertEqual(client.get("/", login=("dana", "first password")).status, 401)
        # Back to the class's login for the other tests.
        client.post("/api/password", {"currentUsername": "erin", "currentPassword": "first password",
                                      "newUsername": "dana", "newPassword": "first password",
                                      "confirmNewPassword": "first password"}, login=("erin", "first password"))
        self.assertEqual(client.get("/").status, 200)

    def test_pin_reaches_the_waiting_pairing(self):
        client = self.client()
        for pin, reply_body in (("12345", {"error": "PIN must be between 0000 and 9999", "status": False,
                                          "status_code": 400}),
                                ("-1", {"error": "PIN must be between 0000 and 9999", "status": False,
                                        "status_code": 400}),
                                ("", {"error": "stoi", "status": False, "status_code": 400}),
                                ("0042", {"status": False})):  # nobody waits yet
            reply = client.post("/api/pin", {"pin": pin, "name": "Tablet"})
            self.assertEqual(reply.json(), reply_body, pin)
        self.assertEqual(client.post("/api/pin", {"pin": "1234"}, content_type=None).json()["error"],
                         "Content type not provided")

        pairing = PairingClient(self.host.base_port, uniqueid="WEB-PIN-CLIENT")
        salt = os.urandom(16)
        first = {}
        waiting = threading.Thread(target=lambda: first.update(reply=pairing.start_pin_pairing(salt)))
        waiting.start()
        self.addCleanup(waiting.join, 60)
        for _ in deadline_loop(60, "the pairing request never waited"):
            reply = client.post("/api/pin", {"pin": "0042", "name": "Tablet"})
            if reply.json()["status"]:
                break
            # Two digits never answer a waiting pairing.
            self.assertEqual(client.post("/api/pin", {"pin": "42", "name": "Tablet"}).json(), {"status": False})
        waiting.join(60)
        self.assertEqual(pairing.finish_pairing(first["reply"], salt, "0042").findtext("paired"), "1")
        self.assertEqual([app.findtext("AppTitle") for app in pairing.app_list().findall("App")], ["Desktop"])


class LoginNamesThatCannotSignIn(Host):
    """HTTP Basic ends the user name at its first ':': such a name could
    never sign in, and once stored it would close the welcome form too."""

    def test_a_name_with_a_colon_is_refused_as_the_first_login_and_as_a_change(self):
        refused = {"error": "The user name cannot contain ':'", "status": False, "status_code": 400}
        first = self.client().post("/api/password", {"newUsername": "ad:min", "newPassword": "pw",
                                                     "confirmNewPassword": "pw"})
        self.assertEqual((first.status, first.json()), (400, refused))
        self.assertEqual(self.client().get("/").header("Location"), "/welcome", "still no login")

        self.host.create_login("admin", "pw")
        client = self.client(login=("admin", "pw"))
        self.assertEqual(client.get("/").status, 200)
        changed = client.post("/api/password", {"currentUsername": "admin", "currentPassword": "pw",
                                                "newUsername": "a:b", "newPassword": "pw2", "confirmNewPassword": "pw2"})
        self.assertEqual((changed.status, changed.json()), (400, refused))
        self.assertEqual(client.get("/").status, 200, "the old login stays")


def stored_password(password, salt):
    """A password as the state file holds it: the SHA-256 of it and its salt, last byte first."""
    return hashlib.sha256((password + salt).encode()).digest()[::-1].hex().upper()


class LoginsThatCouldNeverSignIn(unittest.TestCase):
    """A login without a name or a password, or one too long for a sign-in's
    request head: `--creds` stores none, and one found in the state file is
    no login, so that only this machine may make the first one."""

    WELCOME = {"newUsername": "owner", "newPassword": "pw", "confirmNewPassword": "pw"}
    LONGEST = 4096  # bytes of a name and of a password

    def new_host(self):
        host = WebHost(root=tempfile.mkdtemp(prefix="web-ui-e2e-"))
        self.addCleanup(host.cleanup)
        return host

    def assert_only_this_machine_makes_the_first_login(self, host):
        # One set of callers at a time: the next one takes the same addresses.
        callers = CallerNamespace()
        try:
            for target in (callers.lan_host, callers.wan_host):
                status, _, _ = callers.curl(target, host.web_port, "/api/password", method="POST",
                                            headers=["Content-Type: application/json"], body=json.dumps(self.WELCOME))
                self.assertEqual(status, 403, target)
            self.assertTrue("Restricting Web UI access to localhost until credentials are configured."
                            in host.process.output)
            self.assertEqual(host.client().post("/api/password", self.WELCOME).json(), {"status": True})
            status, _, _ = callers.curl(callers.lan_host, host.web_port, "/", headers=[
                "Authorization: " + basic("owner", "pw")])
            self.assertEqual(status, 200, "the configured address class once a login exists")
        finally:
            callers.close()

    def test_creds_stores_none_and_the_longest_login_signs_in(self):
        host = self.new_host()
        state = os.path.join(host.config, "veltrane_state.json")
        too_long = self.LONGEST + 1
        for name, password, reason in (
                ("", "pw", "The user name cannot be empty"),
                ("ann", "", "The password cannot be empty"),
                ("a" * 50000, "pw", "The user name is longer than 4096 bytes"),
                ("\u00e9" * (too_long // 2 + 1), "pw", "The user name is longer than 4096 bytes"),
                ("ann", "p" * too_long, "The password is longer than 4096 bytes")):
            with self.subTest(reason, length=len(name)):
                status, output = host.run_once("--creds", name, password)
                self.assertNotEqual(status, 0, output)
                self.assertEqual([line.split("]: ", 1)[-1] for line in output.splitlines() if "Error:" in line],
                                 ["Error: The web UI credentials were not stored: " + reason])
                self.assertNotIn("New credentials have been created", output)
                self.assertFalse(os.path.exists(state))
        host.start()
        self.assert_only_this_machine_makes_the_first_login(host)
        host.stop()

        longest = ("n" * self.LONGEST, "p" * self.LONGEST)
        self.assertEqual(host.run_once("--creds", *longest)[0], 0)
        host.start()
        self.assertEqual(host.client(login=longest).get("/").status, 200)

    def test_a_stored_login_without_a_name_or_password_is_none(self):
        salt = "abcdefghijklmnop"
        for case, login in (("no name", {"username": "", "salt": salt, "password": stored_password("pw", salt)}),
                            ("no password", {"username": "ann", "salt": salt, "password": ""})):
            with self.subTest(case):
                host = self.new_host()
                state = os.path.join(host.config, "veltrane_state.json")
                with open(state, "w", encoding="utf-8") as out:
                    json.dump(dict(login, root={"uniqueid": "A1", "named_devices": ""}), out)
                host.start()
                self.assert_only_this_machine_makes_the_first_login(host)
                with open(state, encoding="utf-8") as saved:
                    self.assertEqual(json.load(saved)["root"]["uniqueid"], "A1")
                host.stop()


class FailedCredentialWrites(unittest.TestCase):
    def test_a_first_login_that_cannot_be_stored_is_refused(self):
        root = tempfile.mkdtemp(prefix="web-ui-e2e-")
        blocker = os.path.join(root, "not-a-directory")
        with open(blocker, "w"):
            pass
        host = WebHost({"credentials_file": os.path.join(blocker, "credentials.json")}, root=root)
        self.addCleanup(host.cleanup)
        host.start()
        reply = host.client().post("/api/password", {"newUsername": "a", "newPassword": "b", "confirmNewPassword": "b"})
        self.assertEqual((reply.status, reply.json()["error"]),
                         (400, "Failed to save the new credentials: Couldn't read %s/credentials.json: Not a directory"
                          % blocker))
        self.assertEqual(host.client().get("/").header("Location"), "/welcome", "still no login")

    def test_a_changed_login_that_cannot_be_stored_keeps_the_old_one(self):
        root = tempfile.mkdtemp(prefix="web-ui-e2e-")
        state = os.path.join(root, "state")
        os.makedirs(state)
        host = WebHost({"credentials_file": os.path.join(state, "credentials.json")}, root=root)
        self.addCleanup(host.cleanup)
        host.start()
        host.create_login("dana", "old password")
        host.stop()
        # The credentials' directory read-only, in a mount namespace of the host's own.
        host.command_prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                               'mount --bind -o ro "$0" "$0" && exec "$@"', state]
        host.start()
        client = host.client(login=("dana", "old password"))
        reply = client.post("/api/password", {"currentUsername": "dana", "currentPassword": "old password",
                                              "newPassword": "new", "confirmNewPassword": "new"})
        self.assertEqual((reply.status, reply.json()["error"]),
                         (400, "Failed to save the new credentials: Couldn't write %s/credentials.json: "
                          "Read-only file system" % state))
        self.assertEqual(client.get("/").status, 200)
        self.assertEqual(client.get("/", login=("dana", "new")).status, 401)


class StartUpAndRestart(unittest.TestCase):
    LOGIN = ("dana", "pass word")

    def test_readiness_during_start_up_then_restart_without_supervisor(self):
        root = tempfile.mkdtemp(prefix="web-ui-e2e-")
        go = os.path.join(root, "go")
        host = WebHost({"capture": "x11", "output_name": "1"}, root=root,
                       environment={"VELTRANE_TEST_HOLD_STARTUP": go, "VELTRANE_TEST_WEB_DIR": WEB_DIRECTORY})
        self.addCleanup(host.cleanup)
        host.start(wait_ready=False)
        client = host.client(login=self.LOGIN)
        # The password route is served during start-up once every core listener listens.
        for _ in deadline_loop(60, "the password route stayed closed"):
            reply = client.post("/api/password", {"newUsername": "dana", "newPassword": "pass word",
                                                  "confirmNewPassword": "pass word"}, login=False)
            if reply.status != 503:
                break
        self.assertEqual(reply.body, b'{"status":true}')
        for _ in deadline_loop(60, "start-up never reached its encoder stage"):
            report = client.get("/api/readiness").json()
            if report["startup"]["stage"] == "encoders":
                break

        self.assertEqual(report["application_ready"], False)
        self.assertEqual(report["listeners_ready"], True)
        self.assertEqual(report["capture"]["configured_backend"], "x11")
        self.assertEqual(report["capture"]["configured_output"], "1")
        self.assertEqual(report["capture"]["last_probe"], "failed")  # no display to capture
        readiness = client.get("/api/readiness")
        self.assertEqual(sorted(name for name, _ in readiness.headers),
                         ["Cache-Control", "Content-Length", "Content-Type"])
        self.assertEqual((readiness.header("Content-Type"), readiness.header("Cache-Control")),
                         ("application/json", "no-store"))

        for method, path in (("GET", "/apps"), ("GET", "/api/browser/status"), ("POST", "/api/pin"),
                             ("GET", "/nothing"), ("DELETE", "/nothing")):
            reply = client.request(method, path, body={} if method == "POST" else None)
            self.assertEqual((reply.status, reply.body), (503, b"Initializing\n"), (method, path))
            self.assertEqual((reply.header("Retry-After"), reply.header("Content-Type")), ("1", "text/plain"))
            self.assertEqual(reply.header("Content-Length"), None)
        for method, path, status in (("GET", "/", 200), ("GET", "/config", 200), ("GET", "/api/configLocale", 200),
                                     ("GET", "/assets/style.css", 200), ("GET", "/welcome", 307)):
            self.assertEqual(client.request(method, path).status, status, path)
        self.assertEqual(client.post("/api/restart", {}, content_type="text/plain").json()["error"],
                         "Content type mismatch")

        with open(go, "w"):
            pass
        host.wait_ready()
        report = client.get("/api/readiness").json()
        self.assertEqual((report["application_ready"], report["startup"]["stage"]), (True, "complete"))
        self.assertEqual(report["startup"]["taking_longer_than_expected"], False)
        self.assertEqual(client.get("/api/browser/status").body,
                         b'{"enabled":false,"message":"Browser hosting is disabled.","mode":"automatic","state":"disabled"}')

        # Without a supervisor the host answers nothing and executes itself again.
        started = host.process.output.count("Info: Veltrane version: ")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, socket.timeout)):
            client.post("/api/restart", b"")
        for _ in deadline_loop(120, "the host did not come back"):
            if host.process.output.count("Info: Starting main loop") >= 2:
                break
        self.assertEqual(host.process.output.count("Info: Veltrane version: "), started + 1)
        self.assertEqual(client.get("/api/readiness").json()["application_ready"], True)


class StopWhileConnecting(unittest.TestCase):
    """Clients that keep connecting to every listener while the host stops:
    each listener is shut down on its own event loop, never beside an accept
    that loop is completing, so the host exits cleanly (a sanitised build
    exits with a failure on any race it saw)."""

    ROUNDS = 2

    def test_the_host_exits_cleanly_while_its_listeners_accept(self):
        for round_number in range(self.ROUNDS):
            with self.subTest(round=round_number):
                host = WebHost()
                self.addCleanup(host.cleanup)
                host.start()
                knocks = [0]
                counted = threading.Lock()
                stopping = threading.Event()

                def knock(port):
                    while not stopping.is_set():
                        try:
                            socket.create_connection(("127.0.0.1", port), 5).close()
                        except OSError:
                            continue  # refused once the listener has closed
                        with counted:
                            knocks[0] += 1

                ports = (host.base_port - 5, host.base_port, host.web_port)
                knockers = [threading.Thread(target=knock, args=(port,)) for port in ports for _ in range(2)]
                for knocker in knockers:
                    knocker.start()
                try:
                    for _ in deadline_loop(60, "the listeners accepted too few connections"):
                        with counted:
                            if knocks[0] >= 200:
                                break
                    process = host.process
                    code = host.stop()
                finally:
                    stopping.set()
                    for knocker in knockers:
                        knocker.join()
                # A sanitiser's report tells more than the end of the output.
                report = process.output.find("Sanitizer:")
                self.assertEqual(code, 0, process.output[report:report + 6000] if report >= 0 else process.output[-5000:])


if __name__ == "__main__":
    unittest.main()
