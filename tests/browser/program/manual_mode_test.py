"""quillmere-browser in manual mode, as the host starts it: command-line
failures and exit statuses, the reports to the host, the HTTPS listener and
its TLS rules, relays through a bridge stand-in, certificate reloads and the
stop when the host goes away."""

import http.client
import os
import signal
import socket
import ssl
import subprocess
import time
import unittest

from gateway_harness import (GATEWAY, INSTANCE, STATUS_TOKEN, BridgeStandIn, Gateway, Workspace, certificate_pem,
                             free_port, hold_port, key_pem, make_certificate, manual_arguments, wait_until)
from host_process import running

SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; worker-src 'self'; connect-src 'self'; "
                               "style-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'",
    "Permissions-Policy": "gamepad=(self), fullscreen=(self), clipboard-read=(self)",
}


def https_request(port, method, path, body=None, headers=None, cafile=None):
    context = ssl.create_default_context(cafile=cafile)
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        connection.close()


def served_serial(port):
    """The serial number of the certificate a new handshake gets."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            from cryptography import x509
            return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True)).serial_number


class ManualMode(unittest.TestCase):
    def setUp(self):
        self.workspace = Workspace()
        self.bridge = BridgeStandIn()
        self.certificate, self.key = make_certificate()
        self.cert = self.workspace.write("cert.pem", certificate_pem(self.certificate))
        self.keyfile = self.workspace.write("key.pem", key_pem(self.key))
        self.gateways = []

    def tearDown(self):
        for gateway in self.gateways:
            gateway.stop()
        self.bridge.close()
        self.workspace.close()

    def start(self, arguments, **options):
        gateway = Gateway(arguments, **options)
        self.gateways.append(gateway)
        return gateway

    def start_manual(self, **options):
        self.port = free_port()
        gateway = self.start(manual_arguments(self.port, self.bridge, self.cert, self.keyfile), **options)
        self.assertTrue(gateway.wait_for_line("Quillmere Browser: "), gateway.log())
        return gateway

    def test_command_line_failures_end_with_their_status(self):
        good_bridge = f"--bridge={self.bridge.address}"
        good_instance = f"--instance={INSTANCE}"
        cases = [
            ("unknown flag", ["--bogus"], STATUS_TOKEN, 2, "flag provided but not defined: -bogus"),
            ("help", ["-h"], STATUS_TOKEN, 0, "Usage of "),
            ("token of 63 characters", [good_bridge, good_instance], "a" * 63, 1, "Invalid private Host status credential"),
            ("token in capitals", [good_bridge, good_instance], "A" * 64, 1, "Invalid private Host status credential"),
            ("bridge by name", ["--bridge=localhost:1", good_instance], STATUS_TOKEN, 1, "Invalid Host identity or loopback bridge"),
            ("bridge not on loopback", ["--bridge=192.0.2.1:1", good_instance], STATUS_TOKEN, 1,
             "Invalid Host identity or loopback bridge"),
            ("instance malformed", [good_bridge, "--instance=" + "A" * 64], STATUS_TOKEN, 1, "Invalid Host identity or loopback bridge"),
            ("certificates without state", ["certificates", "--config=/nonexistent"], None, 1,
             "Browser certificate job: usage: quillmere-browser certificates --config FILE --state ABSOLUTE_DIRECTORY"),
            ("certificates with a positional argument", ["certificates", "--config=x", "--state=/tmp", "extra"], None, 1,
             "Browser certificate job: usage: quillmere-browser certificates --config FILE --state ABSOLUTE_DIRECTORY"),
        ]
        for name, arguments, token, status, text in cases:
            with self.subTest(name):
                gateway = self.start(arguments, token=token)
                self.assertEqual(gateway.wait(), status)
                self.assertTrue(any(text in line for line in gateway.log()), gateway.log())
        fatal = [line for line in self.gateways[2].log() if "Invalid private" in line][0]
        self.assertRegex(fatal, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Invalid private Host status credential$")

    def test_bad_origins_are_reported_and_end_with_status_zero(self):
        for origin in ["https://127.0.0.1:1/", "https://127.0.0.1:1/path", "https://127.0.0.1:1?q", "https://127.0.0.1:1#f",
                       "https://user@127.0.0.1:1", "http://127.0.0.1:1"]:
            with self.subTest(origin):
                before = len(self.bridge.statuses())
                gateway = self.start(manual_arguments(free_port(), self.bridge, self.cert, self.keyfile, origin=origin))
                self.assertEqual(gateway.wait(), 0)
                self.assertEqual(self.bridge.statuses()[before:],
                                 [{"state": "error", "message": "Configure an exact HTTPS origin without a path or trailing slash."}])

    def test_ready_report_log_line_and_headers_on_every_reply(self):
        gateway = self.start_manual()
        origin = f"https://127.0.0.1:{self.port}"
        self.assertIn(f"Quillmere Browser: {origin} (HTTPS + HTTP/3)", gateway.log()[-1])
        ready = [record for record in self.bridge.records_of("https_status") if record["status"]["state"] == "ready"]
        self.assertEqual(ready, [{"op": "https_status", "instance": INSTANCE, "status_token": STATUS_TOKEN,
                                  "status": {"state": "ready", "origin": origin,
                                             "message": "Browser HTTPS is running with the operator-managed certificate."}}])
        self.bridge.answer = lambda record: {"ok": True, "op": record["op"]}
        replies = [
            https_request(self.port, "GET", "/", cafile=self.cert),
            https_request(self.port, "GET", "/api/", cafile=self.cert),
            https_request(self.port, "GET", "/index.html", cafile=self.cert),
            https_request(self.port, "POST", "/api", b'{"op":"login"}', {"Origin": origin, "Content-Type": "application/json"},
                          cafile=self.cert),
            https_request(self.port, "POST", "/api", b'{"op":"login"}', {"Origin": "https://evil.example"}, cafile=self.cert),
        ]
        self.assertEqual([status for status, _, _ in replies], [200, 404, 301, 200, 403])
        self.assertEqual(replies[1][2], b"404 page not found\n")
        self.assertEqual(replies[3][2], b'{"ok": true, "op": "login"}')
        for status, headers, _ in replies:
            for name, value in SECURITY_HEADERS.items():
                self.assertEqual(headers.get(name), value, (status, name))
        self.assertEqual(self.bridge.records_of("login"), [{"op": "login"}])

    def test_no_report_without_a_credential(self):
        gateway = self.start_manual(token=None)
        self.assertTrue(wait_until(lambda: len(self.bridge.records_of("health")) >= 2))
        self.assertEqual(self.bridge.records_of("https_status"), [])
        self.assertIn("(HTTPS + HTTP/3)", gateway.log()[-1])

    def test_tls_below_1_3_is_refused(self):
        self.start_manual()
        for version, accepted in [("-tls1_2", False), ("-tls1_3", True)]:
            with self.subTest(version):
                done = subprocess.run(["openssl", "s_client", version, "-connect", f"127.0.0.1:{self.port}", "-CAfile", self.cert],
                                      input="", capture_output=True, text=True, timeout=30)
                self.assertEqual("-----BEGIN CERTIFICATE-----" in done.stdout, accepted, done.stdout + done.stderr)

    def test_a_changed_certificate_serves_new_handshakes_and_a_bad_one_is_logged_once(self):
        gateway = self.start_manual()
        self.assertEqual(served_serial(self.port), self.certificate.serial_number)
        renewed, renewed_key = make_certificate()
        self.workspace.write("cert.pem", certificate_pem(renewed))
        self.workspace.write("key.pem", key_pem(renewed_key))
        self.assertTrue(gateway.wait_for_line("Browser TLS identity reloaded; active streams retained", timeout=20))
        self.assertEqual(served_serial(self.port), renewed.serial_number)

        wrong, wrong_key = make_certificate(ip="127.0.0.2")
        self.workspace.write("cert.pem", certificate_pem(wrong))
        self.workspace.write("key.pem", key_pem(wrong_key))
        self.assertTrue(gateway.wait_for_line("Browser TLS reload rejected; retaining last valid identity: "
                                              "x509: certificate is valid for 127.0.0.2, not 127.0.0.1", timeout=20))
        time.sleep(11)  # two more reload ticks
        self.assertEqual(sum("Browser TLS reload rejected" in line for line in gateway.log()), 1)
        self.assertEqual(served_serial(self.port), renewed.serial_number)

    def test_the_gateway_stops_when_the_host_goes_away(self):
        gateway = self.start_manual()
        self.bridge.healthy = False
        self.assertEqual(gateway.wait(timeout=60), 0)
        self.assertTrue(any("Owning Host is unavailable; stopping browser helper" in line for line in gateway.log()))

    def test_a_silent_host_is_waited_for_while_the_gateways_starter_runs(self):
        """One gateway started by this test, another by a shell that then
        ends: only the orphan stops while the bridge leaves checks unanswered."""
        kept = self.start_manual()
        orphan_port = free_port()
        starter = self.start(["-c", '"$0" "$@" & echo $!; read _', GATEWAY,
                              *manual_arguments(orphan_port, self.bridge, self.cert, self.keyfile)], program="/bin/sh")
        orphan = int(starter.process.stdout.readline())
        try:
            self.assertTrue(wait_until(lambda: any("Quillmere Browser: " in line for line in starter.log()), timeout=30),
                            starter.log())
            starter.process.stdin.close()
            starter.process.wait(timeout=30)
            self.bridge.silent = True
            self.assertTrue(wait_until(lambda: not running(orphan), timeout=30), starter.log())
        finally:
            if running(orphan):
                os.kill(orphan, signal.SIGKILL)
        starter.reader.join(timeout=5)
        self.assertIn("Owning Host is unavailable; stopping browser helper", starter.log()[-1])
        time.sleep(4)  # more unanswered checks for the other
        self.assertIsNone(kept.process.poll(), kept.log())
        self.bridge.silent = False
        checks = len(self.bridge.records_of("health"))
        self.assertTrue(wait_until(lambda: len(self.bridge.records_of("health")) >= checks + 3, timeout=30))
        self.assertIsNone(kept.process.poll(), kept.log())
        self.assertEqual(https_request(self.port, "GET", "/", cafile=self.cert)[0], 200)

    def test_no_bridge_at_all_stops_after_about_three_seconds(self):
        self.bridge.close()
        port = free_port()
        started = time.monotonic()
        gateway = self.start(manual_arguments(port, self.bridge, self.cert, self.keyfile))
        self.assertEqual(gateway.wait(timeout=30), 0)
        # Three failed checks a second apart, the first a second after start.
        self.assertGreaterEqual(time.monotonic() - started, 2.5)
        self.assertIn("Owning Host is unavailable; stopping browser helper", gateway.log()[-1])

    def test_a_port_held_for_a_second_is_taken_once_free(self):
        port = free_port()
        holder = hold_port(port)
        gateway = self.start(manual_arguments(port, self.bridge, self.cert, self.keyfile))
        time.sleep(1)
        holder.close()
        self.assertTrue(gateway.wait_for_line("Quillmere Browser: "), gateway.log())

    def test_a_port_that_stays_held_is_reported(self):
        port = free_port()
        with hold_port(port):
            gateway = self.start(manual_arguments(port, self.bridge, self.cert, self.keyfile))
            self.assertEqual(gateway.wait(timeout=30), 0)
        self.assertTrue(any("Browser port unavailable: " in line for line in gateway.log()))
        self.assertIn({"state": "error", "message": "Browser TCP/UDP port is unavailable. Choose a free port and apply settings."},
                      self.bridge.statuses())

    def test_sigterm_stops_with_status_zero(self):
        gateway = self.start_manual()
        gateway.process.terminate()
        self.assertEqual(gateway.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
