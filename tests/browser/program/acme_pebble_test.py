"""The certificate job and automatic HTTPS against pebble, a real ACME
server, in a network namespace whose loopback carries a global address."""

import fcntl
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

from cryptography import x509

from acme_harness import PUBLIC_IP, Namespace, Pebble, pebble_available
from gateway_harness import GATEWAY, INSTANCE, BridgeStandIn, Gateway, Workspace, wait_until
from other_user import as_user, environment_for_another_user

SIX_DAYS = 518400
THREE_YEARS = 3 * 365 * 86400


@unittest.skipUnless(pebble_available(), "pebble and root are needed")
class CertificatesWithPebble(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        cls.namespace = Namespace()
        cls.short = Pebble(cls.namespace, cls.workspace, SIX_DAYS, 0)
        cls.long = Pebble(cls.namespace, cls.workspace, THREE_YEARS, 1)
        roots = ""
        for path in [cls.short.listener_authority, cls.short.root, cls.long.listener_authority, cls.long.root]:
            with open(path) as part:
                roots += part.read()
        cls.roots = cls.workspace.write("roots.pem", roots)
        cls.config = cls.workspace.write("config.json", json.dumps({"ip": PUBLIC_IP, "agree_tos": True}))

    @classmethod
    def tearDownClass(cls):
        cls.short.close()
        cls.long.close()
        cls.namespace.close()
        cls.workspace.close()

    def environment(self, pebble):
        return {"QUILLMERE_BROWSER_ACME_DIRECTORY": pebble.directory, "QUILLMERE_BROWSER_ACME_ROOTS": self.roots,
                "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1"}

    def certificates(self, state, pebble, program=GATEWAY, prefix=()):
        return self.namespace.run(list(prefix) + [program, "certificates", f"--config={self.config}", f"--state={state}"],
                                  env=dict(os.environ, **self.environment(pebble)), capture_output=True, text=True, timeout=300)

    def state_root(self):
        return tempfile.mkdtemp(prefix="state-", dir=self.workspace.path)

    def test_the_command_gets_a_six_day_certificate_then_keeps_its_schedule(self):
        root = self.state_root()
        first = self.certificates(root, self.short)
        self.assertEqual(first.returncode, 0, first.stderr)
        directory = os.path.join(root, "production", PUBLIC_IP)
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(directory)), ["account.json", "lock", "tls.pem"])
        for name in ["account.json", "lock", "tls.pem"]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(directory, name)).st_mode), 0o600, name)
        with open(os.path.join(directory, "tls.pem")) as published:
            text = published.read()
        blocks = [block + "-----END CERTIFICATE-----\n" for block in text.split("-----END CERTIFICATE-----")[:-1]]
        chain = [x509.load_pem_x509_certificate(block.strip().encode() + b"\n") for block in blocks]
        leaf = chain[0]
        self.assertGreaterEqual(len(chain), 2, "the issuer chain is included")
        self.assertIn("PRIVATE KEY-----", text.split("-----END CERTIFICATE-----")[-1])
        self.assertEqual((leaf.not_valid_after - leaf.not_valid_before).total_seconds() // 3600, SIX_DAYS // 3600 - 1)
        names = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual([str(ip) for ip in names.get_values_for_type(x509.IPAddress)], [PUBLIC_IP])
        self.assertEqual(names.get_values_for_type(x509.DNSName), [])
        with open(os.path.join(directory, "account.json")) as saved:
            state = json.load(saved)
        self.assertEqual(list(state), ["version", "ip", "directory", "account_key", "registration", "certificate_sha", "renew_at",
                                       "window_start", "window_end", "next_ari", "failures", "next_attempt"])
        self.assertEqual((state["version"], state["ip"], state["directory"]), (1, PUBLIC_IP, self.short.directory))
        self.assertTrue(state["registration"]["uri"].startswith("https://127.0.0.1:"))
        self.assertEqual((state["failures"], state["next_attempt"]), (0, "0001-01-01T00:00:00Z"))
        self.assertIn("Browser IP certificate published to " + os.path.join(directory, "tls.pem"), first.stderr)

        second = self.certificates(root, self.short)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("ACME renewal information unavailable; retaining bounded renewal schedule: ", second.stderr)

        before = self.short.handled_requests()
        third = self.certificates(root, self.short)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertNotIn("renewal information unavailable", third.stderr)
        self.assertIn(f"Browser IP certificate {PUBLIC_IP} expires ", third.stderr)
        self.assertEqual(self.short.handled_requests(), before, "the third run contacts no one")

    def test_a_multi_year_certificate_is_refused_with_back_off(self):
        root = self.state_root()
        refused = self.certificates(root, self.long)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("Browser certificate job: CA did not issue the requested single-IP short-lived certificate", refused.stderr)
        directory = os.path.join(root, "production", PUBLIC_IP)
        self.assertFalse(os.path.exists(os.path.join(directory, "tls.pem")))
        with open(os.path.join(directory, "account.json")) as saved:
            state = json.load(saved)
        self.assertEqual(state["failures"], 1)
        self.assertNotEqual(state["next_attempt"], "0001-01-01T00:00:00Z")
        again = self.certificates(root, self.long)
        self.assertIn("Browser certificate job: ACME retry deferred until ", again.stderr)

    def test_a_second_job_on_the_directory_hits_the_lock(self):
        root = self.state_root()
        directory = os.path.join(root, "production", PUBLIC_IP)
        os.makedirs(directory, mode=0o700)
        os.chmod(os.path.join(root, "production"), 0o700)
        with open(os.path.join(directory, "lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            blocked = self.certificates(root, self.short)
        self.assertEqual(blocked.returncode, 1)
        self.assertIn("Browser certificate job: another certificate job holds the state lock: resource temporarily unavailable",
                      blocked.stderr)

    def test_the_installed_program_binds_port_80_without_root(self):
        build = os.environ.get("VELTRANE_BINARY_DIR")
        if not build or not shutil.which("getcap"):
            self.skipTest("no build tree or no capability tools")
        prefix = tempfile.mkdtemp(prefix="install-", dir=self.workspace.path)
        os.chmod(self.workspace.path, 0o755)
        os.chmod(prefix, 0o755)
        installed = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "quillmere-browser"],
                                   capture_output=True, text=True, timeout=300)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        program = os.path.join(prefix, "share", "veltrane", "browser", "quillmere-browser")
        capabilities = subprocess.run(["getcap", program], capture_output=True, text=True)
        self.assertIn("cap_net_bind_service", capabilities.stdout)
        root = self.state_root()
        os.chmod(root, 0o755)
        for path in [self.roots, self.config]:
            os.chmod(path, 0o644)
        state = os.path.join(root, "nobody")
        os.makedirs(state, mode=0o700)
        os.chown(state, 65534, 65534)
        done = self.namespace.run(as_user(65534, [program, "certificates", f"--config={self.config}", f"--state={state}"]),
                                  env=environment_for_another_user(dict(os.environ, **self.environment(self.short))),
                                  capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(state, "production", PUBLIC_IP, "tls.pem")))

    def test_automatic_mode_enrols_reports_and_serves_the_certificate(self):
        listener = self.namespace.socket()
        bridge = BridgeStandIn(listener=listener)
        state = self.state_root()
        gateway = Gateway(["--listen=:8443", f"--bridge={bridge.address}", f"--instance={INSTANCE}", "--auto-https", "--agree-tos",
                           f"--https-state={state}", f"--public-ip={PUBLIC_IP}", "--acme-email="],
                          env=self.environment(self.short), netns=self.namespace.name)
        try:
            self.assertTrue(gateway.wait_for_line(f"Quillmere Browser: https://{PUBLIC_IP}:8443 (HTTPS + HTTP/3)", timeout=120),
                            gateway.log())
            self.assertTrue(wait_until(lambda: any(status["state"] == "ready" for status in bridge.statuses())))
            states = [status["state"] for status in bridge.statuses()]
            self.assertEqual(states[:4], ["detecting", "enrolling", "starting", "ready"])
            ready = bridge.statuses()[3]
            self.assertEqual(ready["origin"], f"https://{PUBLIC_IP}:8443")
            self.assertEqual(ready["message"], "Trusted HTTPS is ready. Certificate renewal is automatic while the Host is running.")
            self.assertIn("expires_at", ready)
            verified = self.namespace.run(["openssl", "s_client", "-connect", f"{PUBLIC_IP}:8443", "-CAfile", self.short.root,
                                           "-verify_ip", PUBLIC_IP, "-verify_return_error"],
                                          input="", capture_output=True, text=True, timeout=60)
            self.assertIn("Verify return code: 0 (ok)", verified.stdout, verified.stdout + verified.stderr)
            directory = os.path.join(state, "production", PUBLIC_IP)
            self.assertTrue(os.path.exists(os.path.join(directory, "tls.pem")))
            self.assertTrue(os.path.exists(os.path.join(directory, "account.json")))
        finally:
            gateway.stop()
            bridge.close()

    def test_automatic_mode_backs_off_when_the_authority_issues_too_long(self):
        listener = self.namespace.socket()
        bridge = BridgeStandIn(listener=listener)
        state = self.state_root()
        gateway = Gateway(["--listen=:8444", f"--bridge={bridge.address}", f"--instance={INSTANCE}", "--auto-https", "--agree-tos",
                           f"--https-state={state}", f"--public-ip={PUBLIC_IP}"],
                          env=self.environment(self.long), netns=self.namespace.name)
        try:
            self.assertTrue(gateway.wait_for_line("Automatic browser HTTPS: CA did not issue the requested single-IP short-lived certificate",
                                                  timeout=120), gateway.log())
            self.assertTrue(wait_until(lambda: any(status["state"] == "retrying" for status in bridge.statuses())))
            retrying = [status for status in bridge.statuses() if status["state"] == "retrying"][0]
            self.assertIn("retry_at", retrying)
            self.assertFalse(os.path.exists(os.path.join(state, "production", PUBLIC_IP, "tls.pem")))
        finally:
            gateway.stop()
            bridge.close()
        self.assertEqual(gateway.process.returncode, 0)


if __name__ == "__main__":
    unittest.main()
