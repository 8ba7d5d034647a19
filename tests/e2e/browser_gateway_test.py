"""The host program with the real browser gateway (QUILLMERE_BROWSER) as its
child: a browser's requests go over HTTPS to the gateway, which relays them
over the host's bridge.

With the operator's certificate, an account from the users database signs
in, starts, cancels and uploads through "/api" and "/files". In automatic
mode the host runs in a network namespace whose loopback carries a public
test address, where pebble issues the gateway its certificate.
"""

import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "browser", "program"))

from acme_harness import PUBLIC_IP, Namespace, Pebble, pebble_available  # noqa: E402
from bridge_test import PASSWORD, BridgeHost  # noqa: E402
from gateway_harness import Workspace, certificate_pem, free_port, key_pem, make_authority, make_certificate  # noqa: E402
from host_process import HostProcess, running, whole_host_ports  # noqa: E402
from host_session import HOST_PROGRAM  # noqa: E402
from web_client import WebClient  # noqa: E402

GATEWAY = os.environ.get("QUILLMERE_BROWSER")
SIX_DAYS = 518400
WEB_LOGIN = ("operator", "operator password")


class GatewayClient:
    """A browser's requests to the gateway's origin, verified against `authority`,
    from `source` (a local address of this machine) when one is given."""

    def __init__(self, origin, authority, target=None):
        self.origin, self.authority = origin, authority
        self.address, port = origin[len("https://"):].rsplit(":", 1)
        self.port = int(port)
        self.context = ssl.create_default_context(cafile=authority)
        # Another address of the gateway's machine (::1 for IPv6 callers),
        # which the certificate does not name.
        self.target = target or self.address
        if target:
            self.context.check_hostname = False

    def over(self, target):
        """The same browser, connecting to `target` instead."""
        return GatewayClient(self.origin, self.authority, target)

    def post(self, path, body, content_type="application/json", token=None, source=None):
        """(status, parsed JSON body or text)."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection = http.client.HTTPSConnection(self.target, self.port, context=self.context, timeout=60,
                                                 source_address=(source, 0) if source else None)
        try:
            connection.request("POST", path, body=body, headers=self.headers(content_type, token))
            reply = connection.getresponse()
            data = reply.read()
        finally:
            connection.close()
        if reply.getheader("Content-Type", "").startswith("application/json"):
            return reply.status, json.loads(data)
        return reply.status, data.decode()

    def get(self, path, source=None):
        """The status of a read of the web client."""
        connection = http.client.HTTPSConnection(self.target, self.port, context=self.context, timeout=60,
                                                 source_address=(source, 0) if source else None)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            reply.read()
            return reply.status
        finally:
            connection.close()

    def headers(self, content_type, token):
        headers = {"Origin": self.origin, "Content-Type": content_type}
        if token:
            headers["X-Quillmere-Session"] = token
        return headers

    def unfinished(self, path, length, source, token=None, sent=b""):
        """A POST that announces a body of `length` bytes and sends only `sent`
        of it; the TLS socket, to go on with or to read the reply from."""
        raw = socket.create_connection((self.target, self.port), timeout=30, source_address=(source, 0))
        connection = self.context.wrap_socket(raw, server_hostname=self.address)
        head = ["POST %s HTTP/1.1" % path, "Host: %s:%d" % (self.address, self.port), "Content-Length: %d" % length]
        head += ["%s: %s" % item for item in self.headers("application/json", token).items()]
        connection.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + sent)
        return connection

    def api(self, request, source=None):
        status, reply = self.post("/api", request, source=source)
        if status != 200:
            raise AssertionError("/api answered %d: %r" % (status, reply))
        return reply

    def sign_in(self, name, password=PASSWORD, source=None):
        """The host's reply, once no sign-in spacing holds it back (10 s at most)."""
        deadline = time.monotonic() + 10
        while True:
            reply = self.api({"op": "login", "username": name, "password": password}, source=source)
            if reply.get("error") != "Please wait before signing in again" or time.monotonic() > deadline:
                return reply
            time.sleep(0.1)


class GatewayHost(BridgeHost):
    """The host with browser hosting on and the real gateway as its child,
    serving the operator's certificate for 127.0.0.1 on all addresses."""

    def start_gateway_host(self, *settings, executable=GATEWAY, environment=None, key_file=None):
        """`key_file` names the gateway's private key instead of the one made
        here; the host is then not waited for beyond its start."""
        authority, authority_key = make_authority()
        leaf, leaf_key = make_certificate(ip="127.0.0.1", issuer=(authority, authority_key))
        files = {}
        for name, text in (("authority.pem", certificate_pem(authority)), ("cert.pem", certificate_pem(leaf)),
                           ("key.pem", key_pem(leaf_key))):
            files[name] = os.path.join(self.root, name)
            with open(files[name], "w", encoding="utf-8") as out:
                out.write(text)
        port = free_port()
        origin = "https://127.0.0.1:%d" % port
        self.start_host(*self.host_settings("browser_tls_mode=manual", "browser_origin=" + origin,
                                            "browser_tls_cert=" + files["cert.pem"],
                                            "browser_tls_key=" + (key_file or files["key.pem"]),
                                            "browser_port=%d" % port, "browser_executable=" + executable, *settings),
                        environment=environment)
        if key_file is None:
            self.host.wait_for("Quillmere Browser: %s (HTTPS + HTTP/3)" % origin, timeout=120)
        return GatewayClient(origin, files["authority.pem"])

    def gateway_pid(self):
        """The process id of the host's child once it runs the gateway program."""
        program = os.path.realpath(GATEWAY)
        deadline = time.monotonic() + 30
        while True:
            tasks = "/proc/%d/task" % self.host.process.pid
            for task in os.listdir(tasks):
                with open(os.path.join(tasks, task, "children"), encoding="ascii") as children:
                    for child in children.read().split():
                        try:
                            if os.path.realpath("/proc/%s/exe" % child) == program:
                                return int(child)
                        except OSError:
                            pass
            self.assertLess(time.monotonic(), deadline, "no gateway child")
            time.sleep(0.1)


@unittest.skipUnless(GATEWAY, "QUILLMERE_BROWSER names the gateway program")
class GatewayWithOperatorCertificate(GatewayHost):
    def web_status(self):
        """The host's browser status, as its web UI serves it."""
        web = WebClient(self.base_port + 1)
        created = web.post("/api/password", {"newUsername": WEB_LOGIN[0], "newPassword": WEB_LOGIN[1],
                                             "confirmNewPassword": WEB_LOGIN[1]})
        self.assertEqual(created.status, 200, created)
        reply = WebClient(self.base_port + 1, login=WEB_LOGIN).get("/api/browser/status")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def test_an_account_signs_in_starts_and_cancels_through_the_gateway(self):
        browser = self.start_gateway_host()
        # The gateway's own report reached the host.
        deadline = time.monotonic() + 30
        while (status := self.web_status())["state"] != "ready":
            self.assertLess(time.monotonic(), deadline, status)
            time.sleep(0.2)
        self.assertEqual(status["origin"], browser.origin)

        self.assertEqual(browser.api({"op": "login", "username": "alice", "password": "wrong"})["code"], 401)
        time.sleep(0.6)  # past alice's sign-in spacing
        signin = browser.api({"op": "login", "username": "alice", "password": PASSWORD})
        self.assertTrue(signin["ok"], signin)
        self.assertEqual([app["name"] for app in signin["apps"]], ["Desktop"])
        start = {"op": "start", "token": signin["token"], "app": int(signin["apps"][0]["id"]), "width": 1280,
                 "height": 720, "fps": 30, "bitrate": 6000}
        started = browser.api(start)
        self.assertTrue(started["ok"], started)
        self.assertRegex(started["ticket"], r"^[0-9a-f]{64}$")
        # The ticket holds the capture until it is cancelled, by its own account only.
        self.assertEqual(browser.api(start)["code"], 409)
        bob = browser.sign_in("bob")
        self.assertTrue(bob["ok"], bob)
        self.assertEqual(browser.api({"op": "cancel", "token": bob["token"], "ticket": started["ticket"]}),
                         {"ok": False, "error": "The ticket belongs to another account", "code": 403})
        self.assertEqual(browser.api(start)["code"], 409, "the ticket stays")
        self.assertEqual(browser.api({"op": "cancel", "token": signin["token"], "ticket": started["ticket"]}),
                         {"ok": True, "released": True})
        again = browser.api(start)
        self.assertTrue(again["ok"], again)
        self.assertNotEqual(again["ticket"], started["ticket"])
        self.assertEqual(browser.api({"op": "cancel", "token": signin["token"], "ticket": again["ticket"]}),
                         {"ok": True, "released": True})

        self.assertEqual(browser.api({"op": "logout", "token": signin["token"]}), {"ok": True})
        self.assertEqual(browser.api(start)["code"], 401)

    def test_a_paused_host_keeps_its_gateway_and_a_killed_one_takes_it_along(self):
        browser = self.start_gateway_host()
        gateway = self.gateway_pid()
        self.assertTrue(browser.sign_in("alice")["ok"])
        host = self.host.process.pid
        # Well past three health checks: the host lives but answers nothing.
        os.kill(host, signal.SIGSTOP)
        try:
            time.sleep(8)
        finally:
            os.kill(host, signal.SIGCONT)
        deadline = time.monotonic() + 30
        while True:
            try:
                signed_in = browser.sign_in("alice")
            except (AssertionError, OSError) as failure:
                signed_in = failure
            if isinstance(signed_in, dict) and signed_in.get("ok"):
                break
            self.assertLess(time.monotonic(), deadline,
                            "no sign-in after the host resumed: %r\n%s" % (signed_in, self.host.output[-3000:]))
            time.sleep(0.2)
        self.assertTrue(running(gateway))
        self.assertNotIn("Browser transport helper exited", self.host.output)

        # A host that is gone: the gateway follows within a few seconds.
        self.addCleanup(lambda: running(gateway) and os.kill(gateway, signal.SIGKILL))
        self.host.process.kill()
        self.host.process.wait(30)
        deadline = time.monotonic() + 15
        while running(gateway):
            self.assertLess(time.monotonic(), deadline, "the gateway outlived its host")
            time.sleep(0.1)

    def test_a_missing_key_file_is_named_in_the_log_and_the_status(self):
        missing = os.path.join(self.root, "missing-key.pem")
        self.start_gateway_host(key_file=missing)
        self.host.wait_for("Browser transport helper exited; native streaming remains available", timeout=120)
        reason = "Unable to load browser TLS identity: open %s: no such file or directory" % missing
        with open(os.path.join(self.root, "config", "veltrane", "veltrane.log"), encoding="utf-8") as log:
            helper = [line.split("]: ", 1)[-1] for line in log.read().splitlines() if "Browser helper: " in line]
        self.assertIn("Info: Browser helper: " + reason, helper)
        status = self.web_status()
        self.assertEqual((status["state"], status["message"], status.get("last_line")),
                         ("error", "Browser helper stopped. Check Host logs; native streaming is unaffected.", reason),
                         status)

    def test_a_key_path_that_is_not_utf8_is_named_in_the_status(self):
        missing = os.fsdecode(os.path.join(os.fsencode(self.root), b"caf\xe9-key.pem"))
        self.start_gateway_host(key_file=missing)
        self.host.wait_for("Browser transport helper exited; native streaming remains available", timeout=120)
        shown = os.fsencode(missing).decode(errors="replace")
        status = self.web_status()
        self.assertEqual((status["state"], status.get("last_line")),
                         ("error", "Unable to load browser TLS identity: open %s: no such file or directory" % shown))

    def test_a_browser_uploads_through_the_gateway(self):
        uploads = os.path.join(self.root, "uploads")
        os.makedirs(uploads)
        browser = self.start_gateway_host("file_transfer_enable=true", "file_transfer_dir=" + uploads)
        # A well-formed session the host never granted: the gateway refuses it itself.
        self.assertEqual(browser.post("/files?action=capabilities", {}, token="ab" * 32), (401, "Sign in again\n"))
        token = browser.api({"op": "login", "username": "bob", "password": PASSWORD})["token"]
        content = os.urandom(5000)
        status, created = browser.post("/files?action=create", {"request_id": "upload-1", "name": "report.bin",
                                                                "bytes": len(content),
                                                                "sha256": hashlib.sha256(content).hexdigest()},
                                       token=token)
        self.assertEqual(status, 200, created)
        upload = created["id"]
        status, written = browser.post("/files?action=chunk&id=%s&offset=0" % upload, content,
                                       content_type="application/octet-stream", token=token)
        self.assertEqual(status, 200, written)
        status, completed = browser.post("/files?action=complete&id=%s" % upload, {}, token=token)
        self.assertEqual(status, 200, completed)
        with open(os.path.join(uploads, "report.bin"), "rb") as saved:
            self.assertEqual(saved.read(), content)


@unittest.skipUnless(GATEWAY and pebble_available(), "the gateway program, pebble and root are needed")
class AutomaticHttpsInANamespace(BridgeHost):
    """The whole host in a namespace of its own, so its gateway can answer
    pebble's HTTP-01 check on the public test address's port 80."""

    def setUp(self):
        super().setUp()
        self.workspace = Workspace()
        self.addCleanup(self.workspace.close)
        self.namespace = Namespace("vtacme")
        self.addCleanup(self.namespace.close)
        self.pebble = Pebble(self.namespace, self.workspace, SIX_DAYS)
        self.addCleanup(self.pebble.close)
        with open(self.pebble.listener_authority, encoding="utf-8") as listener, \
                open(self.pebble.root, encoding="utf-8") as root:
            self.roots = self.workspace.write("roots.pem", listener.read() + root.read())

    def test_the_gateway_gets_a_certificate_and_serves_https_with_it(self):
        # Nothing else lives in the namespace, so any ports will do.
        base, browser_port = 20005, 8443
        command = ["ip", "netns", "exec", self.namespace.name, HOST_PROGRAM, "-0", "port=%d" % base,
                   "system_tray=false", "vm_enabled=false", "upnp=off",
                   *self.host_settings("browser_tls_mode=automatic", "browser_https_agree_tos=true",
                                       "browser_public_ip=" + PUBLIC_IP, "browser_port=%d" % browser_port,
                                       "browser_executable=" + GATEWAY)]
        environment = dict(self.environment, QUILLMERE_BROWSER_ACME_DIRECTORY=self.pebble.directory,
                           QUILLMERE_BROWSER_ACME_ROOTS=self.roots)
        self.host = HostProcess(command, whole_host_ports(base), environment=environment).start()
        self.addCleanup(self.host.stop)
        origin = "https://%s:%d" % (PUBLIC_IP, browser_port)
        self.host.wait_for("Quillmere Browser: %s (HTTPS + HTTP/3)" % origin, timeout=180)

        state = os.path.join(self.root, "config", "veltrane", "browser-https", "production", PUBLIC_IP)
        self.assertTrue(os.path.exists(os.path.join(state, "tls.pem")), self.host.output)
        verified = self.namespace.run(["openssl", "s_client", "-connect", "%s:%d" % (PUBLIC_IP, browser_port),
                                       "-CAfile", self.pebble.root, "-verify_ip", PUBLIC_IP, "-verify_return_error"],
                                      input="", capture_output=True, text=True, timeout=60)
        self.assertIn("Verify return code: 0 (ok)", verified.stdout, verified.stdout + verified.stderr)

        # A browser signs in over that HTTPS, trusting only pebble's root.
        signed = self.namespace.run(["curl", "-sS", "--cacert", self.pebble.root, "-H", "Origin: " + origin,
                                     "-H", "Content-Type: application/json",
                                     "--data", json.dumps({"op": "login", "username": "alice", "password": PASSWORD}),
                                     origin + "/api"], capture_output=True, text=True, timeout=60)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertTrue(json.loads(signed.stdout)["ok"], signed.stdout)

        # The gateway's report reached the host's web UI.
        web = "https://127.0.0.1:%d" % (base + 1)
        created = self.namespace.run(["curl", "-sSk", "-H", "Content-Type: application/json", "--data",
                                      json.dumps({"newUsername": WEB_LOGIN[0], "newPassword": WEB_LOGIN[1],
                                                  "confirmNewPassword": WEB_LOGIN[1]}), web + "/api/password"],
                                     capture_output=True, text=True, timeout=60)
        self.assertEqual(created.returncode, 0, created.stderr)
        status = self.namespace.run(["curl", "-sSk", "-u", "%s:%s" % WEB_LOGIN, web + "/api/browser/status"],
                                    capture_output=True, text=True, timeout=60)
        reported = json.loads(status.stdout)
        self.assertEqual((reported["state"], reported["origin"], reported["mode"]), ("ready", origin, "automatic"),
                         reported)
        self.assertNotEqual(reported["expires_at"], "")


if __name__ == "__main__":
    unittest.main()
