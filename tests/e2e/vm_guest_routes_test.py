"""The guest agent's routes of the web administration server on a host
whose VM manager is not started: the administrator's trust token and the
VM diagnostics behind the login, and the guest's register, heartbeat and
deregister answering with their fixed texts.

Runs the host named by VELTRANE_HOST.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from web_host import WebHost  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
