"""The guest agent's routes of the web administration server on a host
whose VM manager is not started: the administrator's trust token and the
VM diagnostics behind the login, and the guest's register, heartbeat and
deregister answering with their fixed texts. Then on a VM host whose guest
has its own address on the VM network (network namespaces): a guest's
token replayed from any other address registers, renews and ends nothing.

Runs the host named by VELTRANE_HOST.
"""

import json
import os
import sys
import tempfile
import unittest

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

    def test_a_vm_id_that_is_no_number_gets_no_reply(self):
        with self.assertRaises(Exception):
            self.web.get("/api/vms/trust-token?vm_id=abc", timeout=10)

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


@unittest.skipUnless(can_build_namespaces(), "network namespaces need root and ip")
class ReplayedGuestTokens(unittest.TestCase):
    """A VM host over libvirt's test driver, whose running domain "test" has
    the lease GUEST_ADDRESS, with the web UI open to its LAN only. The guest
    agent sends from that address; the attackers, who hold its token, from
    another machine of the VM network and from a public address."""

    REFUSED_REGISTRATION = {"status": False, "error": "Invalid VM identity, endpoint or trust token"}
    REFUSED_IDENTITY = {"status": False, "error": "Invalid VM identity"}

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


if __name__ == "__main__":
    unittest.main()
