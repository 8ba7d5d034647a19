"""The certificate job against the suite's own ACME server: the profile and
the replaced certificate it asks for, renewal windows applied and kept, a
rate limit's Retry-After, a challenge port held by another program, and
certificates it must refuse."""

import datetime
import json
import os
import subprocess
import tempfile
import unittest

from cryptography import x509

from gateway_harness import GATEWAY, Workspace, free_port, hold_port
from small_acme_server import SmallAcmeServer, ari_id

PUBLIC_IP = "203.0.113.10"


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class CertificatesWithTheSmallServer(unittest.TestCase):
    def setUp(self):
        self.workspace = Workspace()
        self.challenge_port = free_port()
        self.server = SmallAcmeServer(self.workspace, f"127.0.0.1:{self.challenge_port}")
        self.config = self.workspace.write("config.json", json.dumps(
            {"ip": PUBLIC_IP, "agree_tos": True, "http_listen": f"127.0.0.1:{self.challenge_port}"}))
        self.root = tempfile.mkdtemp(prefix="state-", dir=self.workspace.path)
        self.directory = os.path.join(self.root, "production", PUBLIC_IP)

    def tearDown(self):
        self.server.close()
        self.workspace.close()

    def run_job(self):
        environment = dict(os.environ, QUILLMERE_BROWSER_ACME_DIRECTORY=self.server.directory,
                           QUILLMERE_BROWSER_ACME_ROOTS=self.server.authority_file)
        return subprocess.run([GATEWAY, "certificates", f"--config={self.config}", f"--state={self.root}"], env=environment,
                              capture_output=True, text=True, timeout=300)

    def state(self):
        with open(os.path.join(self.directory, "account.json")) as saved:
            return json.load(saved)

    def write_state(self, state):
        with open(os.path.join(self.directory, "account.json"), "w") as saved:
            json.dump(state, saved, indent=2)

    def leaf(self):
        with open(os.path.join(self.directory, "tls.pem"), "rb") as published:
            return x509.load_pem_x509_certificate(published.read())

    def test_shortlived_profile_then_replaces_when_the_window_has_come(self):
        first = self.run_job()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.server.orders, [{"identifiers": [{"type": "ip", "value": PUBLIC_IP}], "profile": "shortlived"}])
        issued = self.leaf()
        now = datetime.datetime.now(datetime.timezone.utc)
        self.server.window = (now - datetime.timedelta(hours=2), now - datetime.timedelta(hours=1))
        second = self.run_job()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.server.renewal_queries, [ari_id(issued)])
        self.assertEqual(len(self.server.orders), 2)
        self.assertEqual(self.server.orders[1]["profile"], "shortlived")
        self.assertEqual(self.server.orders[1]["replaces"], ari_id(issued))
        self.assertNotEqual(self.leaf().serial_number, issued.serial_number)

    def test_a_renewal_window_is_applied_and_kept(self):
        self.assertEqual(self.run_job().returncode, 0)
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now + datetime.timedelta(hours=50), now + datetime.timedelta(hours=60)
        self.server.window = (start, end)
        self.server.window_retry_after = 7200
        self.assertEqual(self.run_job().returncode, 0)
        state = self.state()
        self.assertEqual((parse_time(state["window_start"]), parse_time(state["window_end"])),
                         (start.replace(microsecond=start.microsecond), end))
        renew_at = parse_time(state["renew_at"])
        self.assertTrue(start <= renew_at < end, state["renew_at"])
        self.assertAlmostEqual((parse_time(state["next_ari"]) - now).total_seconds(), 7200, delta=120)

        requests = self.server.requests
        self.assertEqual(self.run_job().returncode, 0)
        self.assertEqual(self.server.requests, requests, "nothing is due before next_ari")

        state["next_ari"] = "2000-01-01T00:00:00Z"
        self.write_state(state)
        self.assertEqual(self.run_job().returncode, 0)
        self.assertEqual(len(self.server.renewal_queries), 2)
        self.assertEqual(self.state()["renew_at"], state["renew_at"], "the same window keeps the point chosen before")
        self.assertEqual(len(self.server.orders), 1)

    def test_a_rate_limit_moves_the_next_attempt(self):
        self.server.rate_limit_retry_after = 43200
        refused = self.run_job()
        self.assertEqual(refused.returncode, 1)
        self.assertIn("rateLimited", refused.stderr)
        state = self.state()
        ahead = (parse_time(state["next_attempt"]) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertAlmostEqual(ahead, 43200, delta=300)
        self.assertEqual(state["failures"], 1)

    def test_a_held_challenge_port_fails_the_run_and_takes_the_back_off(self):
        with hold_port(self.challenge_port):
            refused = self.run_job()
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Browser certificate job: HTTP-01 validation listener unavailable: ", refused.stderr)
        self.assertEqual(self.server.orders, [])
        state = self.state()
        self.assertEqual(state["failures"], 1)
        ahead = (parse_time(state["next_attempt"]) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertTrue(3600 - 300 <= ahead <= 3600 + 900, state["next_attempt"])
        self.assertFalse(os.path.exists(os.path.join(self.directory, "tls.pem")))

    def test_certificates_outside_the_rules_are_never_published(self):
        cases = [("23 hours left", {"hours_left": 23}), ("a DNS name too", {"extra_names": ["gateway.example"]}),
                 ("eight days", {"lifetime": datetime.timedelta(days=8)})]
        for name, shape in cases:
            with self.subTest(name):
                self.root = tempfile.mkdtemp(prefix="state-", dir=self.workspace.path)
                self.directory = os.path.join(self.root, "production", PUBLIC_IP)
                self.server.hours_left, self.server.extra_names, self.server.lifetime = None, [], datetime.timedelta(days=6)
                for key, value in shape.items():
                    setattr(self.server, key, value)
                refused = self.run_job()
                self.assertEqual(refused.returncode, 1)
                self.assertIn("Browser certificate job: CA did not issue the requested single-IP short-lived certificate", refused.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.directory, "tls.pem")))


if __name__ == "__main__":
    unittest.main()
