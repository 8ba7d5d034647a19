"""Pairing against a running host: server information, PIN and account
pairing, the application list over mutual TLS, launching and cancelling an
application, and pairings across a restart.

Runs the pairing host program named by VELTRANE_PAIRING_HOST (web-UI PINs
come on its standard input), and the host itself, named by VELTRANE_HOST,
for console-PIN pairing across a restart.
"""

import json
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accept_shortage  # noqa: E402
from connection_limits import ConnectionLimitChecks, open_connection, read_until_closed  # noqa: E402
from host_process import (HostProcess, RssProbe, assert_growth_below, small_quarantine, start_on_free_ports,  # noqa: E402
                          whole_host_ports)
from pairing_client import ClientIdentity, PairingClient  # noqa: E402

HOST_PROGRAM = os.environ.get("VELTRANE_PAIRING_HOST")
FULL_HOST_PROGRAM = os.environ.get("VELTRANE_HOST")
PNG = b"\x89PNG\r\n\x1a\n" + b"cover image bytes"

SERVER_INFO_ORDER = [
    "hostname", "appversion", "GfeVersion", "uniqueid", "HttpsPort", "ExternalPort", "MaxLumaPixelsHEVC",
    "HostShutdownSupported", "HostDistribution", "mac", "LocalIP", "ServerCodecModeSupport", "PairStatus",
    "currentgame", "state",
]


class PairingHost:
    """One host with its own state directory, restartable with other flags."""

    def __init__(self, *extra, environment=None):
        self.environment = environment
        self.directory = tempfile.mkdtemp(prefix="pairing-e2e-")
        weakref.finalize(self, shutil.rmtree, self.directory, True)
        self.image = os.path.join(self.directory, "cover.png")
        with open(self.image, "wb") as out:
            out.write(PNG)
        self.apps_file = os.path.join(self.directory, "apps.json")
        with open(self.apps_file, "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [
                {"name": "Desktop"},
                {"name": "Steam", "image-path": self.image, "cmd": "sleep " + self.APP_SECONDS,
                 "prep-cmd": [{"do": "touch " + self.marker("prepared"), "undo": "touch " + self.marker("undone")}]},
            ]}, out)
        self.base_port, self.process = start_on_free_ports(lambda base: self.host_process(base, *extra))

    # An odd duration names the application's process among everything else running.
    APP_SECONDS = "1234.5"

    def marker(self, name):
        return os.path.join(self.directory, name + ".marker")

    def app_processes(self):
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    arguments = cmdline.read().split(b"\0")
                    if b"sleep" in arguments[0] and self.APP_SECONDS.encode() in arguments:
                        found.append(entry)
            except OSError:
                pass
        return found

    def host_process(self, base_port, *extra):
        command = [HOST_PROGRAM, "--state-dir=" + self.directory, "--port=%d" % base_port,
                   "--apps-file=" + self.apps_file, "--user=dana:correct horse"] + list(extra)
        return HostProcess(command, [base_port, base_port - 5], environment=self.environment)

    def start(self, *extra):
        """Starts the host again on its base port."""
        self.process = self.host_process(self.base_port, *extra).start()
        return self

    def stop(self):
        self.process.stop()

    def log(self):
        with open(os.path.join(self.directory, "veltrane.log"), encoding="utf-8", errors="replace") as log:
            return log.read()

    def settled_log(self, timeout=60):
        """The log with every request made so far: the host writes it
        asynchronously but in order, so once a marker request made last is in
        it, everything before is too."""
        marker = "LOG-MARK-" + os.urandom(4).hex()
        self.client(uniqueid=marker).server_info()
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            if "uniqueid -- " + marker in text:
                return text
            if time.monotonic() > deadline:
                raise TimeoutError("the marker request never reached the log:\n" + text)
            time.sleep(0.05)

    def client(self, **options):
        return PairingClient(self.base_port, **options)

    def pin_pairing(self, client, pin, typed_pin=None, name="Phone"):
        """PIN pairing with the PIN typed into the web UI (`typed_pin`, default
        the client's own)."""
        salt = os.urandom(16)
        first = {}
        mark = len(self.process.output)
        waiting = threading.Thread(target=lambda: first.update(reply=client.start_pin_pairing(salt)))
        waiting.start()
        self.process.wait_for("TRAY: Incoming Pairing Request", after=mark)
        self.process.send_line("pin %s %s" % (typed_pin or pin, name))
        waiting.join(60)
        return client.finish_pairing(first["reply"], salt, pin)


def console_pin_pairing(process, client, pin):
    """PIN pairing with the PIN typed on the host's console."""
    salt = os.urandom(16)
    first = {}
    # The prompt of this pairing, not one of an earlier client's.
    seen = len(process.output)
    waiting = threading.Thread(target=lambda: first.update(reply=client.start_pin_pairing(salt)))
    waiting.start()
    process.wait_for("Please insert pin: ", after=seen)
    process.send_line(pin)
    waiting.join(60)
    return client.finish_pairing(first["reply"], salt, pin)


class ServerInformationAndPinPairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = PairingHost()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def assert_server_info(self, info, https):
        self.assertEqual(info.attrib["status_code"], "200")
        self.assertEqual([child.tag for child in info], SERVER_INFO_ORDER)
        values = {child.tag: child.text for child in info}
        self.assertEqual(values["hostname"], "pairing-test-host")
        self.assertEqual(values["appversion"], "7.1.431.-1")
        self.assertEqual(values["GfeVersion"], "3.23.0.74")
        self.assertRegex(values["uniqueid"], r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertEqual(values["HttpsPort"], str(self.host.base_port - 5))
        self.assertEqual(values["ExternalPort"], str(self.host.base_port))
        self.assertEqual(values["MaxLumaPixelsHEVC"], "0")
        self.assertIn(values["HostShutdownSupported"], ("0", "1"))
        self.assertEqual(values["mac"], "00:00:00:00:00:00")
        self.assertEqual(values["LocalIP"], "127.0.0.1")
        self.assertEqual(values["ServerCodecModeSupport"], "1")
        self.assertEqual(values["currentgame"], "0")
        self.assertEqual(values["state"], "VELTRANE_SERVER_FREE")
        return values

    def test_server_information_over_both_servers(self):
        client = self.host.client()
        over_http = self.assert_server_info(client.server_info(), https=False)
        over_https = self.assert_server_info(client.server_info(https=True), https=True)
        self.assertEqual(over_http["PairStatus"], "0")
        self.assertEqual(over_https["PairStatus"], "0")
        self.assertEqual(over_http["uniqueid"], over_https["uniqueid"])

    def test_pin_pairing_then_applications_over_mutual_tls(self):
        client = self.host.client(uniqueid="PIN-PAIRED-CLIENT")
        last = self.host.pin_pairing(client, "4821")
        self.assertTrue(client.host_knows_pin)
        self.assertEqual(last.attrib["status_code"], "200")
        self.assertEqual(last.findtext("paired"), "1")
        self.assertIsNone(last.find("pairingtoken"))

        self.assertEqual(client.server_info(https=True).findtext("PairStatus"), "1")
        self.assertEqual(client.server_info().findtext("PairStatus"), "0", "HTTP alone never proves pairing")
        apps = client.app_list()
        self.assertEqual(apps.attrib["status_code"], "200")
        self.assertEqual([app.findtext("AppTitle") for app in apps.findall("App")], ["Desktop", "Steam"])
        self.assertEqual([child.tag for child in apps.find("App")], ["IsHdrSupported", "AppTitle", "ID"])
        ids = [app.findtext("ID") for app in apps.findall("App")]
        self.assertTrue(all(text.isdigit() for text in ids) and len(set(ids)) == 2, ids)
        image = client.app_asset(ids[1])
        self.assertEqual(image.status, 200)
        self.assertEqual(image.header("Content-Type"), "image/png")
        self.assertEqual(image.body, PNG)
        # Without an image of its own an application gets the default cover
        # (which only an installed host has), never another application's.
        default = client.app_asset(ids[0])
        self.assertEqual(default.status, 200)
        self.assertNotEqual(default.body, PNG)

    def test_a_wrong_pin_pairs_nothing(self):
        client = self.host.client(uniqueid="WRONG-PIN-CLIENT")
        last = self.host.pin_pairing(client, "1111", typed_pin="2222")
        self.assertFalse(client.host_knows_pin)
        self.assertEqual(last.attrib["status_code"], "200")
        self.assertEqual(last.findtext("paired"), "0")
        refused = client.app_list()
        self.assertEqual(refused.attrib, {"status_code": "401", "status_message": "Client certificate required"})

    def test_requests_missing_an_argument_get_an_xml_error(self):
        client = self.host.client()
        refused = client.get_xml("/pair", {"uniqueid": "X", "phrase": "getservercert", "salt": "00" * 16})
        self.assertEqual(refused.attrib, {"status_code": "400", "status_message": "Missing clientcert parameter"})
        self.assertEqual(client.get_xml("/pair", {"phrase": "pairchallenge"}).attrib["status_message"],
                         "Missing uniqueid parameter")
        self.assertEqual(client.get_xml("/nothing-here").attrib, {"status_code": "404"})


class LaunchAndCancel(unittest.TestCase):
    LAUNCH = {"rikey": "00112233445566778899AABBCCDDEEFF", "rikeyid": "1", "mode": "1920x1080x60",
              "localAudioPlayMode": "0"}

    def test_a_launched_application_runs_until_cancel(self):
        host = PairingHost()
        try:
            client = host.client(uniqueid="LAUNCHING-CLIENT")
            self.assertEqual(host.pin_pairing(client, "2468").findtext("paired"), "1")
            steam = [app.findtext("ID") for app in client.app_list().findall("App")][1]

            nothing = client.get_xml("/resume", {"rikey": "00" * 16, "rikeyid": "1"}, https=True)
            self.assertEqual(nothing.attrib, {"status_code": "503", "status_message": "No running app to resume"})

            launched = client.get_xml("/launch", dict(self.LAUNCH, appid=steam), https=True)
            self.assertEqual(launched.attrib, {"status_code": "200"})
            self.assertEqual(launched.findtext("gamesession"), "1")
            self.assertRegex(launched.findtext("sessionUrl0"), r"^rtsps?(enc)?://127\.0\.0\.1:%d$" % (host.base_port + 21))
            info = client.server_info(https=True)
            self.assertEqual((info.findtext("currentgame"), info.findtext("state")), (steam, "VELTRANE_SERVER_BUSY"))
            self.assertTrue(os.path.exists(host.marker("prepared")))
            self.assertTrue(host.app_processes())

            again = client.get_xml("/launch", dict(self.LAUNCH, appid=steam), https=True)
            self.assertEqual(again.attrib["status_message"], "An app is already running on this host")
            self.assertEqual(client.get_xml("/cancel", https=True).findtext("cancel"), "1")
            info = client.server_info(https=True)
            self.assertEqual((info.findtext("currentgame"), info.findtext("state")), ("0", "VELTRANE_SERVER_FREE"))
            # The stop ends the application's process group, then undoes the preparation.
            deadline = time.monotonic() + 60
            while (host.app_processes() or not os.path.exists(host.marker("undone"))) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(host.app_processes(), [])
            self.assertTrue(os.path.exists(host.marker("undone")))

            unknown = client.get_xml("/launch", dict(self.LAUNCH, appid="12345"), https=True)
            self.assertEqual((unknown.attrib["status_code"], unknown.findtext("gamesession")), ("404", "0"))
            stranger = host.client(identity=ClientIdentity("stranger"), uniqueid="STRANGER")
            self.assertEqual(stranger.get_xml("/cancel", https=True).attrib["status_code"], "401")
        finally:
            host.stop()
            # A failed run must not leave its application behind.
            for pid in host.app_processes():
                os.kill(int(pid), signal.SIGKILL)


class AccountPairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = PairingHost("--account-pin=3141")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_account_pairing_issues_a_bearer_token_and_logs_no_secret(self):
        client = self.host.client(uniqueid="ACCOUNT-CLIENT")
        salt = os.urandom(16)
        first = client.start_account_pairing(salt, "dana", "correct horse")
        last = client.finish_pairing(first, salt, "3141")
        self.assertEqual(last.findtext("paired"), "1")
        token = last.findtext("pairingtoken")
        self.assertRegex(token, r"^[0-9A-F]{64}$")

        bearer = {"Authorization": "Bearer " + token}
        self.assertEqual(client.server_info(headers=bearer).findtext("PairStatus"), "1")
        self.assertEqual(client.server_info(headers={"Authorization": "bearer " + token}).findtext("PairStatus"), "0")
        # Without a certificate the token alone admits the device it was issued for.
        anonymous = client.app_list(with_certificate=False, headers=bearer)
        self.assertEqual(len(anonymous.findall("App")), 2)
        stranger = self.host.client(uniqueid="SOMEONE-ELSE")
        self.assertEqual(stranger.app_list(with_certificate=False, headers=bearer).attrib["status_code"], "401")

        log = self.host.settled_log()
        self.assertIn("Issued bearer token for user_id=", log)
        self.assertIn("phrase -- [redacted]", log)
        self.assertIn("clientpairingsecret -- [redacted]", log)
        self.assertIn("Authorization -- [redacted]", log)
        for secret in (token, "correct horse", "correct%20horse", "Y29ycmVjdCBob3Jz"):
            self.assertNotIn(secret, log)

    def test_a_wrong_password_is_refused(self):
        client = self.host.client(uniqueid="ACCOUNT-INTRUDER")
        refused = client.start_account_pairing(os.urandom(16), "dana", "wrong horse")
        self.assertEqual(refused.attrib, {"status_code": "401", "status_message": "Invalid credentials"})
        self.assertEqual(client.get_xml("/pair", {"uniqueid": client.uniqueid, "clientchallenge": "00"}).attrib,
                         {"status_code": "400", "status_message": "Invalid uniqueid"})


class AccountOnlyPairing(unittest.TestCase):
    """auth_method "password": a PIN start is refused at once, raising no
    notification and no console prompt, while account pairing, which runs
    the same phases with its built-in PIN, still pairs."""

    def assert_pin_start_refused(self, host, never_seen):
        stranger = host.client(uniqueid="PIN-STRANGER", timeout=10)
        refused = stranger.start_pin_pairing(os.urandom(16))
        self.assertEqual((refused.attrib, refused.findtext("paired")),
                         ({"status_code": "400", "status_message": "PIN pairing disabled"}, "0"))
        self.assertEqual(stranger.get_xml("/pair", {"uniqueid": stranger.uniqueid, "clientchallenge": "00"}).attrib,
                         {"status_code": "400", "status_message": "Invalid uniqueid"}, "no session was made")
        self.assertNotIn(never_seen, host.settled_log() + host.process.output)
        self.assertEqual(stranger.app_list().attrib["status_code"], "401")

    def test_pin_starts_are_refused_and_accounts_still_pair(self):
        host = PairingHost("--auth-method=password")
        try:
            self.assert_pin_start_refused(host, "TRAY: Incoming Pairing Request")
            client = host.client(uniqueid="ACCOUNT-CLIENT")
            salt = os.urandom(16)
            last = client.finish_pairing(client.start_account_pairing(salt, "dana", "correct horse"), salt, "0000")
            self.assertEqual(last.findtext("paired"), "1")
            self.assertEqual(client.app_list().attrib["status_code"], "200")
            host.stop()
            host.start("--auth-method=password", "--console-pin")
            self.assert_pin_start_refused(host, "Please insert pin: ")
        finally:
            host.stop()


class PairingAcrossARestart(unittest.TestCase):
    def test_pairings_survive_a_restart_and_strangers_get_the_unverified_reply(self):
        host = PairingHost()
        try:
            client = host.client(uniqueid="LASTING-CLIENT")
            self.assertEqual(host.pin_pairing(client, "9090").findtext("paired"), "1")
            host_id = client.server_info().findtext("uniqueid")
            host.stop()

            # Without pre-authentication only the TLS trust store admits clients.
            host.start("--pre-auth=off")
            self.assertEqual(client.server_info().findtext("uniqueid"), host_id)
            self.assertEqual(client.server_info(https=True).findtext("PairStatus"), "1")
            self.assertEqual(len(client.app_list().findall("App")), 2)

            stranger = host.client(identity=ClientIdentity("stranger"), uniqueid="STRANGER")
            refused = stranger.app_list()
            self.assertEqual(refused.attrib, {
                "status_code": "401", "query": "",
                "status_message": "The client is not authorized. Certificate verification failed."})
        finally:
            host.stop()


class ConsolePinAndStartUp(unittest.TestCase):
    def test_the_console_pin_pairs(self):
        host = PairingHost("--console-pin")
        try:
            client = host.client(uniqueid="CONSOLE-CLIENT")
            self.assertEqual(console_pin_pairing(host.process, client, "5555").findtext("paired"), "1")
        finally:
            host.stop()

    def test_nothing_is_served_before_the_host_is_ready(self):
        host = PairingHost("--not-ready")
        try:
            client = host.client()
            for https in (False, True):
                reply = client.get("/serverinfo", https=https)
                self.assertEqual(reply.status, 503)
                self.assertEqual(reply.header("Retry-After"), "1")
                self.assertEqual(reply.header("Content-Type"), "text/plain")
                self.assertIsNone(reply.header("Content-Length"))
                self.assertEqual(reply.body, b"Initializing\n")
        finally:
            host.stop()


class TheHostItself(unittest.TestCase):
    """The host program with its whole start-up, pairing by the console PIN."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pairing-host-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        config = os.path.join(self.root, "config", "veltrane")
        os.makedirs(config)
        os.makedirs(os.path.join(self.root, "home"))
        with open(os.path.join(config, "apps.json"), "w", encoding="utf-8") as out:
            json.dump({"env": {}, "apps": [{"name": "Desktop"}, {"name": "Steam"}]}, out)
        self.environment = dict(os.environ, CONFIGURATION_DIRECTORY=os.path.join(self.root, "config"),
                                HOME=os.path.join(self.root, "home"))
        self.environment.pop("XDG_CONFIG_HOME", None)
        self.environment.pop("QUILLMERE_SUPERVISOR_FD", None)
        self.host = None

    def start_host(self):
        def host_process(base_port):
            command = [FULL_HOST_PROGRAM, "-0", "port=%d" % base_port, "system_tray=false", "vm_enabled=false",
                       "auth_method=pin"]
            return HostProcess(command, whole_host_ports(base_port), environment=self.environment)
        # A restart binds the ports the host just left, unless another program took one meanwhile.
        self.base_port, self.host = start_on_free_ports(host_process, getattr(self, "base_port", None))
        self.addCleanup(self.host.stop)
        client = PairingClient(self.base_port, uniqueid="HOST-CLIENT", identity=getattr(self, "identity", None))
        self.identity = client.identity
        self.host.wait_until_ready(client)
        return client

    def test_console_pin_pairing_holds_across_a_restart(self):
        client = self.start_host()
        self.assertEqual(console_pin_pairing(self.host, client, "6060").findtext("paired"), "1")
        self.assertEqual([app.findtext("AppTitle") for app in client.app_list().findall("App")], ["Desktop", "Steam"])
        self.assertEqual(client.get_xml("/cancel", https=True).findtext("cancel"), "1")
        self.host.stop()

        client = self.start_host()
        self.assertEqual(client.server_info(https=True).findtext("PairStatus"), "1")
        self.assertEqual(len(client.app_list().findall("App")), 2)

    def test_a_console_pin_being_typed_blocks_nobody(self):
        self.start_host()
        waiting = Waiting(lambda: PairingClient(self.base_port, uniqueid="CONSOLE-WAITING").start_pin_pairing(os.urandom(16)))
        self.host.wait_for("Please insert pin: ")
        other = PairingClient(self.base_port, uniqueid="SOMEONE-ELSE", timeout=60)
        for https in (False, True):
            self.assertEqual(other.server_info(https=https).attrib["status_code"], "200")
        # A shutdown while the PIN is still awaited needs no forced exit.
        self.host.stop(timeout=20)
        self.assertNotIn("Forcing shutdown", self.host.output)
        self.assertTrue(waiting.done_within(60))
        self.assertIsNone(waiting.reply, "the waiting request was released unanswered")


class Waiting:
    """A request run on a thread of its own: its reply, or the error that ended it."""

    def __init__(self, call):
        self.reply = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,))
        self.thread.start()

    def _run(self, call):
        try:
            self.reply = call()
        except Exception as failure:  # noqa: BLE001 - the test looks at it
            self.error = failure

    def done_within(self, seconds):
        self.thread.join(seconds)
        return not self.thread.is_alive()


def start_pin_pairing(host, uniqueid, source=None, timeout=120):
    client = host.client(uniqueid=uniqueid, source=source, timeout=timeout)
    mark = len(host.process.output)
    waiting = Waiting(lambda: client.start_pin_pairing(os.urandom(16)))
    host.process.wait_for("TRAY: Incoming Pairing Request", after=mark)
    return waiting


class PairingUnderPressure(unittest.TestCase):
    def test_pending_pairings_are_bounded(self):
        host = PairingHost("--pairing-limit=2")
        try:
            # One waiting start per address: the newer one from there takes its place.
            older = start_pin_pairing(host, "FIRST-DEVICE")
            newer = start_pin_pairing(host, "SECOND-DEVICE")
            self.assertTrue(older.done_within(60), "the older start was released")
            self.assertIsNone(older.reply)
            self.assertFalse(newer.done_within(0.5))

            # In total: one more from another address fills the table; the next is refused at once.
            elsewhere = start_pin_pairing(host, "THIRD-DEVICE", source="127.0.0.2")
            refused = host.client(uniqueid="FOURTH-DEVICE", source="127.0.0.3").start_pin_pairing(os.urandom(16))
            self.assertEqual(refused.attrib, {"status_code": "503", "status_message": "Too many pairings under way"})
            self.assertEqual(refused.findtext("paired"), "0")

            host.process.send_line("pin 1234 Phone")
            host.process.wait_for("PIN accepted")
            deadline = time.monotonic() + 60
            while all(w.reply is None for w in (newer, elsewhere)) and time.monotonic() < deadline:
                time.sleep(0.05)
            answered = [w for w in (newer, elsewhere) if w.reply is not None]
            self.assertEqual([w.reply.findtext("paired") for w in answered], ["1"])
            # The other one is released when the host stops.
        finally:
            host.stop()

    def test_a_pending_pairing_expires_and_its_connection_closes(self):
        host = PairingHost("--pairing-lifetime-ms=1500")
        try:
            waiting = start_pin_pairing(host, "SLOW-DEVICE", timeout=120)
            self.assertTrue(waiting.done_within(60), "expired and released")
            self.assertIsNone(waiting.reply)
            host.process.send_line("pin 1234 Phone")
            host.process.wait_for("PIN refused")
        finally:
            host.stop()

    def test_request_bodies_beyond_the_limit_are_refused(self):
        host = PairingHost()
        try:
            chunk = b"x" * 8192
            bodies = (
                ("a declared gibibyte", b"Content-Length: 1073741824\r\n\r\n", b""),
                ("chunks past 64 KiB", b"Transfer-Encoding: chunked\r\n\r\n", (b"2000\r\n" + chunk + b"\r\n") * 9),
            )
            for https in (False, True):
                for name, head, body in bodies:
                    with self.subTest(https=https, body=name):
                        sock = socket.create_connection(("127.0.0.1", host.base_port - 5 if https else host.base_port), 60)
                        if https:
                            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                            context.check_hostname = False
                            context.verify_mode = ssl.CERT_NONE
                            sock = context.wrap_socket(sock)  # no client certificate
                        with sock:
                            sock.sendall(b"POST /pair HTTP/1.1\r\nHost: h\r\n" + head)
                            try:
                                sock.sendall(body)
                            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                                pass  # refused while still sending
                            received = b""
                            try:
                                while True:
                                    data = sock.recv(65536)
                                    if not data:
                                        break
                                    received += data
                            except (ConnectionResetError, ssl.SSLError):
                                pass
                            self.assertTrue(received.startswith(b"HTTP/1.1 413 "), received[:200])
        finally:
            host.stop()

    @unittest.skipUnless(accept_shortage.LIBRARY, "needs the accept shortage library")
    def test_running_out_of_descriptors_neither_spins_nor_stops_the_host(self):
        directory = tempfile.mkdtemp(prefix="pairing-shortage-")
        self.addCleanup(shutil.rmtree, directory, True)
        shortage = accept_shortage.AcceptShortage(directory)
        host = PairingHost(environment=shortage.environment())
        try:
            shortage.begin()
            waiting = socket.create_connection(("127.0.0.1", host.base_port), 60)
            self.addCleanup(waiting.close)
            waiting.sendall(b"GET /serverinfo?uniqueid=X HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            time.sleep(0.5)
            self.assertLess(accept_shortage.cpu_used_over(host.process.process.pid, 2), 1.0, "the accept loop spun")
            self.assertIsNone(host.process.process.poll())
            shortage.end()
            # The waiting client is served once descriptors are back.
            received = read_until_closed(waiting)
            self.assertTrue(received.startswith(b"HTTP/1.1 200 OK"), received[:200])
            self.assertIn(b'status_code="200"', received)
        finally:
            host.stop()

    def test_failed_account_logins_lock_out_their_address_only(self):
        host = PairingHost()
        try:
            for attempt in range(10):
                refused = host.client(uniqueid="GUESSER").start_account_pairing(os.urandom(16), "dana", "guess%d" % attempt)
                self.assertEqual(refused.attrib["status_code"], "401")
            locked = host.client(uniqueid="GUESSER").start_account_pairing(os.urandom(16), "dana", "correct horse")
            self.assertEqual(locked.attrib, {"status_code": "401", "status_message": "Invalid credentials"})
            other = host.client(uniqueid="HONEST", source="127.0.0.2")
            self.assertEqual(other.start_account_pairing(os.urandom(16), "dana", "correct horse").findtext("paired"), "1")
        finally:
            host.stop()


# A clipboard envelope's size, and a head that announces it.
ENVELOPE_SIZE = 1048632
CLIPBOARD_HEAD = (b"POST /api/clipboard/v1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n" % ENVELOPE_SIZE)


class ConnectionsUnderPressure(ConnectionLimitChecks, unittest.TestCase):
    """Many connections at once, from many loopback addresses (each another
    machine to the host): the connection limits of both pairing servers, and
    clipboard bodies from clients without a certificate."""

    PER_ADDRESS = 32
    TOTAL = 256

    @classmethod
    def setUpClass(cls):
        cls.host = PairingHost(environment=dict(os.environ, **small_quarantine()))
        cls.paired = cls.host.client(uniqueid="PAIRED-DEVICE", source="127.0.1.1")
        if cls.host.pin_pairing(cls.paired, "5555").findtext("paired") != "1":
            raise RuntimeError("the client did not pair")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    held_request = b"POST /pair HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"
    served_request = b"GET /serverinfo?uniqueid=X HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
    served_reply = b"HTTP/1.1 200 "

    def test_connections_are_bounded_per_address_and_in_total(self):
        for tls, port, subnet in ((False, self.host.base_port, 2), (True, self.host.base_port - 5, 3)):
            with self.subTest(https=tls):
                self.assert_connection_limits(port, tls, subnet, self.PER_ADDRESS, self.TOTAL)

    def test_clipboard_bodies_of_strangers_are_not_read(self):
        """400 connections without a certificate each send a clipboard envelope
        for no session but its last byte; the host holds none of them."""
        port = self.host.base_port - 5
        body = b"QCB1" + os.urandom(16) + b"\0" * (ENVELOPE_SIZE - 21)
        senders = 16
        connections = 400

        def send(index):
            for number in range(index, connections, senders):
                source = "127.4.%d.%d" % (number // 30, number % 30 + 1)
                sock = open_connection(port, source, True)
                if sock is None:
                    continue
                kept.append(sock)
                try:
                    sock.sendall(CLIPBOARD_HEAD)
                    sock.sendall(body)
                except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                    pass  # refused while still sending

        kept = []
        self.addCleanup(lambda: [sock.close() for sock in kept])
        with RssProbe(self.host.process.process.pid) as probe:
            threads = [threading.Thread(target=send, args=(index,)) for index in range(senders)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            served = self.paired.app_list()
        self.assertIsNone(self.host.process.process.poll(), "the host exited")
        assert_growth_below(self, probe, 96 << 20)
        self.assertEqual(served.attrib.get("status_code"), "200", served)

    def test_a_clipboard_get_announcing_too_much_gets_413(self):
        sock = open_connection(self.host.base_port - 5, "127.0.0.1", True)
        with sock:
            sock.sendall(b"GET /api/clipboard/v1 HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n")
            self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 413 "))


if __name__ == "__main__":
    unittest.main()
