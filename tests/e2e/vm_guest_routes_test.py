"""The guest agent's routes of the web administration server on a host
whose VM manager is not started: the administrator's trust token and the
VM diagnostics behind the login, and the guest's register, heartbeat and
deregister answering with their fixed texts. Then on a VM host whose guest
has its own address on the VM network (network namespaces): a guest's
token replayed from any other address registers, renews and ends nothing;
and a stranger who opens hundreds of connections to the registered guest's
proxy keeps only its share of them, and none that sends nothing.

Runs the host named by VELTRANE_HOST.
"""

import itertools
import json
import os
import select
import socket
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from guest_network import (FOREIGN_SENDER_ADDRESS, GUEST_ADDRESS, HOST_ADDRESS, OTHER_SENDER_ADDRESS, GuestNetwork,  # noqa: E402
                           can_build_namespaces)
from web_client import WebClient  # noqa: E402
from web_host import WebHost, with_test_driver_vms  # noqa: E402

LOGIN = ("admin", "web login")


class GuestRoutes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.host = WebHost()
        cls.host.start()
        cls.host.create_login(*LOGIN)
        cls.web = cls.host.client(login=LOGIN)

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def test_trust_token_needs_the_login_and_names_its_vm(self):
        self.assertEqual(self.web.get("/api/vms/trust-token?vm_id=3", login=False).status, 401)
        cases = [("?vm_id=3", 3), ("", 0), ("?vm_id=-2", None)]
        tokens = set()
        for query, vm_id in cases:
            reply = self.web.get("/api/vms/trust-token" + query)
            self.assertEqual(reply.status, 200, query)
            body = reply.json()
            self.assertTrue(body["status"])
            self.assertRegex(body["token"], r"^[0-9a-f]{64}$")
            self.assertEqual(body.get("vm_id"), vm_id, query)
            tokens.add(body["token"])
        self.assertEqual(len(tokens), len(cases), "every fetch makes a new token")

    def test_diagnostics_need_the_login_and_list_nothing_here(self):
        self.assertEqual(self.web.get("/api/vms/diagnostics", login=False).status, 401)
        body = self.web.get("/api/vms/diagnostics").json()
        self.assertIs(body["status"], True)
        self.assertEqual(body["vms"], [])
        self.assertEqual(body["proxy_sessions"], [])
        self.assertIsInstance(body["gpu_state"], str)
        self.assertEqual(set(body["gpu_health"]) - {"preflight_error"},
                         {"visible", "vendor", "needs_reboot", "preflight_ok"})
        self.assertEqual("preflight_error" in body["gpu_health"], not body["gpu_health"]["preflight_ok"])
        self.assertIsInstance(body["vm_manager_error"], str)

    def test_a_vm_id_that_is_no_number_is_an_error_the_log_names(self):
        mark = len(self.host.process.output)
        reply = self.web.get("/api/vms/trust-token?vm_id=abc", timeout=10)
        self.assertEqual((reply.status, reply.body), (500, b"The server could not answer this request.\n"))
        self.host.process.wait_for("Error: Web UI: [GET /api/vms/trust-token] failed: stoi", after=mark, timeout=10)

    def post_raw(self, path, body):
        return self.web.request("POST", path, body=body, login=False)

    def test_guest_routes_answer_body_errors_and_refusals(self):
        cases = [
            ("/api/vm/register", "[]", "Registration error: "),
            ("/api/vm/register", "", "Registration error: "),
            ("/api/vm/register", '{"vm_id": "3"}', "Registration error: "),
            ("/api/vm/register", '{"codecs": [1]}', "Registration error: "),
            ("/api/vm/register", '{"vm_id": 4294967296}', "Registration error: "),
            ("/api/vm/register", '{"codecs": "h264"}', "Invalid VM identity, endpoint or trust token"),
            ("/api/vm/register", '{"vm_id": 0, "token": "x"}', "Invalid VM identity, endpoint or trust token"),
            ("/api/vm/heartbeat", "{}", "Invalid VM identity"),
            ("/api/vm/heartbeat", '{"vm_id": 0, "token": "x"}', "Invalid VM identity"),
            ("/api/vm/heartbeat", "nope", "Heartbeat error: "),
            ("/api/vm/deregister", '{"vm_id": -1}', "Invalid VM identity"),
            ("/api/vm/deregister", '{"token": 5}', "Deregister error: "),
        ]
        for path, body, error in cases:
            with self.subTest(path=path, body=body):
                reply = self.post_raw(path, body)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.header("Content-Type"), "application/json")
                answer = reply.json()
                self.assertIs(answer["status"], False)
                if error.endswith(": "):
                    self.assertTrue(answer["error"].startswith(error), answer)
                    self.assertGreater(len(answer["error"]), len(error))
                else:
                    self.assertEqual(answer["error"], error)
        # The fetched token is no credential on a host without VM hosting.
        token = self.web.get("/api/vms/trust-token?vm_id=0").json()["token"]
        reply = self.post_raw("/api/vm/register", json.dumps({"vm_id": 0, "token": token,
                                                              "internal_ip": "127.0.0.1"}))
        self.assertIs(reply.json()["status"], False)


class VmHostOverTheTestDriver(unittest.TestCase):
    """A VM host over libvirt's test driver, whose running domain "test" has
    the lease GUEST_ADDRESS, with the web UI open to its LAN only. The guest
    agent sends from that address; other machines from another address of
    the VM network and from a public address."""

    @classmethod
    def setUpClass(cls):
        # Run however the set-up ends, the host's before the network's.
        cls.network = GuestNetwork()
        cls.addClassCleanup(cls.network.close)
        cls.host = WebHost(root=tempfile.mkdtemp(prefix="vm-guest-routes-e2e-"), settings={"origin_web_ui_allowed": "lan"})
        cls.addClassCleanup(cls.host.cleanup)
        with_test_driver_vms(cls.host)
        cls.host.command_prefix = cls.network.command(cls.network.host, [])
        cls.host.start()
        with cls.network.inside(cls.network.host):
            cls.host.create_login(*LOGIN)
            vms = {vm["name"]: vm for vm in cls.host.client(login=LOGIN).get("/api/vms").json()["vms"]}
        cls.vm_id = vms["test"]["vm_id"]

    def call(self, sender, path, body):
        """`sender`: "guest", or the attacker's address in the host's namespace."""
        namespace, source = (self.network.guest, None) if sender == "guest" else (self.network.host, sender)
        with self.network.inside(namespace):
            reply = WebClient(self.host.web_port, address=HOST_ADDRESS, source=source).post(path, body, login=False)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def admin(self, path):
        with self.network.inside(self.network.host):
            return self.host.client(login=LOGIN).get(path).json()

    def registration(self, token, address):
        return {"vm_id": self.vm_id, "vm_name": "test", "internal_ip": address, "codecs": ["h264"], "token": token}


@unittest.skipUnless(can_build_namespaces(), "network namespaces need root and ip")
class ReplayedGuestTokens(VmHostOverTheTestDriver):
    """The other machines are attackers who hold the guest's token."""

    REFUSED_REGISTRATION = {"status": False, "error": "Invalid VM identity, endpoint or trust token"}
    REFUSED_IDENTITY = {"status": False, "error": "Invalid VM identity"}

    def registered_addresses(self):
        return [vm["ip"] for vm in self.admin("/api/vms/diagnostics")["vms"] if vm["vm_id"] == self.vm_id]

    def test_a_replayed_token_registers_no_one_but_the_guest(self):
        with self.network.inside(self.network.host):
            for source, status in ((OTHER_SENDER_ADDRESS, 200), (FOREIGN_SENDER_ADDRESS, 403)):
                web = WebClient(self.host.web_port, address=HOST_ADDRESS, source=source, login=LOGIN)
                self.assertEqual(web.get("/api/vms").status, status, "the web UI's answer to " + source)
        token = self.admin("/api/vms/trust-token?vm_id=%d" % self.vm_id)["token"]
        for attacker in (OTHER_SENDER_ADDRESS, FOREIGN_SENDER_ADDRESS):
            # As itself, or naming the guest's address so that the proxy relays there.
            for address in (attacker, GUEST_ADDRESS):
                with self.subTest(attacker=attacker, address=address):
                    self.assertEqual(self.call(attacker, "/api/vm/register", self.registration(token, address)),
                                     self.REFUSED_REGISTRATION)
        self.assertNotIn(OTHER_SENDER_ADDRESS, self.registered_addresses())
        self.assertNotIn(FOREIGN_SENDER_ADDRESS, self.registered_addresses())
        # The guest itself, from its lease address, with the same token: still pending.
        self.assertIs(self.call("guest", "/api/vm/register", self.registration(token, GUEST_ADDRESS))["status"], True)
        self.assertEqual(self.registered_addresses(), [GUEST_ADDRESS])

    def test_a_replayed_token_neither_renews_nor_ends_the_guests_lease(self):
        token = self.admin("/api/vms/trust-token?vm_id=%d" % self.vm_id)["token"]
        self.assertIs(self.call("guest", "/api/vm/register", self.registration(token, GUEST_ADDRESS))["status"], True)
        identity = {"vm_id": self.vm_id, "token": token}
        for attacker in (OTHER_SENDER_ADDRESS, FOREIGN_SENDER_ADDRESS):
            for route in ("/api/vm/heartbeat", "/api/vm/deregister"):
                with self.subTest(attacker=attacker, route=route):
                    self.assertEqual(self.call(attacker, route, identity), self.REFUSED_IDENTITY)
        self.assertEqual(self.registered_addresses(), [GUEST_ADDRESS])
        self.assertEqual(self.call("guest", "/api/vm/heartbeat", identity), {"status": True})
        self.assertEqual(self.call("guest", "/api/vm/deregister", identity), {"status": True})
        self.assertEqual(self.registered_addresses(), [])


GUEST_HTTPS_PORT, GUEST_HTTP_PORT = 47984, 47989  # a registration's default pairing ports
GUEST_ANSWER = b"the stand-in guest"
REQUEST = b"GET /serverinfo HTTP/1.1\r\nHost: guest\r\n\r\n"
SHARE = 32  # connections of one address at once, as at the host's own listeners


class StandInGuest(BaseHTTPRequestHandler):
    """The guest's pairing HTTP server: one fixed answer, keep-alive."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(GUEST_ANSWER)))
        self.end_headers()
        self.wfile.write(GUEST_ANSWER)

    def log_message(self, *arguments):
        pass


def closed_by_the_proxy(sock):
    """Whether `sock` has seen its end or a reset, without waiting."""
    readable = select.poll()
    readable.register(sock, select.POLLIN)
    if not readable.poll(0):
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def answered(sock):
    """Whether the stand-in guest's answer to REQUEST comes back on `sock`."""
    try:
        sock.sendall(REQUEST)
        reply = b""
        while not reply.endswith(GUEST_ANSWER):
            chunk = sock.recv(65536)
            if not chunk:
                return False
            reply += chunk
        return True
    except OSError:
        return False


@unittest.skipUnless(can_build_namespaces(), "network namespaces need root and ip")
class StrangersAtTheGuestProxy(VmHostOverTheTestDriver):
    """The guest's proxy session, with a stand-in guest in the guest's
    namespace: a listener on its pairing HTTPS port that never accepts (the
    kernel completes the relay's connects) and an HTTP server on its pairing
    HTTP port. A stranger opens 300 connections, alternately to the proxy's
    pairing HTTPS and HTTP ports, while a client at another address asks the
    guest through the proxy."""

    STRANGER_CONNECTIONS = 300

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with cls.network.inside(cls.network.guest):
            cls.guest_https = socket.create_server((GUEST_ADDRESS, GUEST_HTTPS_PORT), backlog=1024)
            cls.addClassCleanup(cls.guest_https.close)
            cls.guest_http = ThreadingHTTPServer((GUEST_ADDRESS, GUEST_HTTP_PORT), StandInGuest)
        cls.addClassCleanup(cls.guest_http.server_close)
        threading.Thread(target=cls.guest_http.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.guest_http.shutdown)

    def setUp(self):
        # Registered afresh for each test, so that the lease never runs out.
        token = self.admin("/api/vms/trust-token?vm_id=%d" % self.vm_id)["token"]
        answer = self.call("guest", "/api/vm/register", self.registration(token, GUEST_ADDRESS))
        self.assertIs(answer["proxy_ready"], True, answer)
        self.pairing_ports = (answer["proxy_https_port"], answer["proxy_https_port"] + 1)

    def connect(self, port, source):
        with self.network.inside(self.network.host):
            sock = socket.create_connection((HOST_ADDRESS, port), timeout=30, source_address=(source, 0))
        self.addCleanup(sock.close)
        return sock

    def strangers_connections(self, source, first_bytes=b""):
        """The stranger's connections, each sending `first_bytes` at once."""
        connections = []
        for port in itertools.islice(itertools.cycle(self.pairing_ports), self.STRANGER_CONNECTIONS):
            connections.append(self.connect(port, source))
            try:
                connections[-1].sendall(first_bytes)
            except OSError:
                pass  # one past the share, closed already
        return connections

    def open_after_settling(self, connections, at_most):
        """How many of `connections` the proxy keeps open, once it has closed
        all but `at_most` of them or a minute has passed."""
        deadline = time.monotonic() + 60
        while True:
            still_open = [sock for sock in connections if not closed_by_the_proxy(sock)]
            if len(still_open) <= at_most or time.monotonic() > deadline:
                return len(still_open)
            time.sleep(0.2)

    def test_one_address_holds_only_its_share_of_the_proxy(self):
        # Each sends a first byte, so the wait for a silent client ends none of them.
        held = self.strangers_connections(OTHER_SENDER_ADDRESS, first_bytes=b"\x16")
        asked = 10
        served = sum(answered(self.connect(self.pairing_ports[1], FOREIGN_SENDER_ADDRESS)) for _ in range(asked))
        self.assertEqual(served, asked, "answers through the proxy while one address holds %d connections"
                         % self.STRANGER_CONNECTIONS)
        self.assertEqual(self.open_after_settling(held, SHARE), SHARE, "the stranger's connections the proxy kept")

    def test_connections_that_send_nothing_are_closed_after_the_wait(self):
        talking = self.connect(self.pairing_ports[1], HOST_ADDRESS)
        self.assertTrue(answered(talking))
        bare = self.strangers_connections(FOREIGN_SENDER_ADDRESS)
        self.assertEqual(self.open_after_settling(bare, 0), 0,
                         "bare connections still open a minute after they were made")
        # Idle since, for longer than the wait, but it has talked: still relayed.
        self.assertTrue(answered(talking), "a connection that has talked was cut")


if __name__ == "__main__":
    unittest.main()
