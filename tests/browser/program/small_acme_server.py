"""A small ACME server (RFC 8555 with renewal information) for what pebble
lacks: renewal windows, checked "shortlived" profile and "replaces", rate
limits, and certificates a client must refuse. It validates HTTP-01 by
asking the client's challenge listener, with the certified IP as Host."""

import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import ssl
import threading
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from gateway_harness import certificate_pem, key_pem, make_authority, make_certificate


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ari_id(certificate):
    """The renewal-information identifier of a certificate."""
    key_id = certificate.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    serial = certificate.serial_number
    serial_bytes = serial.to_bytes((serial.bit_length() + 8) // 8, "big")
    return b64url(key_id) + "." + b64url(serial_bytes)


class SmallAcmeServer:
    def __init__(self, workspace, challenge_address):
        self.authority = make_authority("small acme authority")
        leaf, leaf_key = make_certificate(ip="127.0.0.1", issuer=self.authority)
        self.authority_file = workspace.write("small-acme-ca.pem", certificate_pem(self.authority[0]))
        cert = workspace.write("small-acme.pem", certificate_pem(leaf))
        key = workspace.write("small-acme.key", key_pem(leaf_key))
        self.challenge_address = challenge_address
        # What the next certificates look like, and what the server refuses.
        self.lifetime = datetime.timedelta(days=6)
        self.hours_left = None
        self.extra_names = []
        self.rate_limit_retry_after = None
        self.window = None  # (start, end) datetimes for renewal information
        self.window_retry_after = None
        # What clients sent.
        self.orders = []
        self.renewal_queries = []
        self.requests = 0
        self.lock = threading.Lock()
        self._nonce = 0
        self._state = {}
        self._thumbprint = None

        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *arguments):
                pass

            def do_HEAD(self):
                server.answer(self, "HEAD")

            def do_GET(self):
                server.answer(self, "GET")

            def do_POST(self):
                server.answer(self, "POST")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.directory = self.base + "/directory"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def _reply(self, handler, status, body=None, headers=None, content_type="application/json"):
        with self.lock:
            self._nonce += 1
            nonce = f"nonce{self._nonce}"
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        handler.send_response(status)
        handler.send_header("Replay-Nonce", nonce)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            handler.send_header(name, value)
        handler.end_headers()
        if handler.command != "HEAD":
            handler.wfile.write(data)

    def _payload(self, handler):
        length = int(handler.headers.get("Content-Length", "0"))
        jws = json.loads(handler.rfile.read(length))
        protected = json.loads(b64url_decode(jws["protected"]))
        payload = b64url_decode(jws["payload"]) if jws["payload"] else b""
        return protected, (json.loads(payload) if payload else None)

    def answer(self, handler, method):
        with self.lock:
            self.requests += 1
        path = handler.path
        if path == "/directory":
            return self._reply(handler, 200, {"newNonce": self.base + "/nonce", "newAccount": self.base + "/account",
                                              "newOrder": self.base + "/order", "renewalInfo": self.base + "/renewal"})
        if path == "/nonce":
            return self._reply(handler, 200)
        if path.startswith("/renewal/"):
            with self.lock:
                self.renewal_queries.append(path[len("/renewal/"):])
            if not self.window:
                return self._reply(handler, 404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "no window"})
            headers = {"Retry-After": str(self.window_retry_after)} if self.window_retry_after is not None else {}
            start, end = self.window
            return self._reply(handler, 200, {"suggestedWindow": {"start": start.isoformat().replace("+00:00", "Z"),
                                                                  "end": end.isoformat().replace("+00:00", "Z")}}, headers)
        if method != "POST":
            return self._reply(handler, 405)
        protected, payload = self._payload(handler)
        if path == "/account":
            jwk = protected["jwk"]
            canonical = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]}, separators=(",", ":"))
            self._thumbprint = b64url(hashlib.sha256(canonical.encode()).digest())
            return self._reply(handler, 201, {"status": "valid", "termsOfServiceAgreed": True},
                               {"Location": self.base + "/account/1"})
        if path == "/order":
            with self.lock:
                self.orders.append(payload)
                number = len(self.orders)
            if self.rate_limit_retry_after is not None:
                return self._reply(handler, 429, {"type": "urn:ietf:params:acme:error:rateLimited", "detail": "too many"},
                                   {"Retry-After": str(self.rate_limit_retry_after)}, "application/problem+json")
            ip = payload["identifiers"][0]["value"]
            self._state[number] = {"ip": ip, "status": "pending", "token": b64url(hashlib.sha256(str(number).encode()).digest())}
            return self._reply(handler, 201, self._order(number), {"Location": f"{self.base}/orders/{number}"})
        kind, _, number = path.strip("/").partition("/")
        number = int(number)
        state = self._state[number]
        if kind == "orders":
            return self._reply(handler, 200, self._order(number))
        if kind == "authz":
            return self._reply(handler, 200, {"status": "valid" if state["status"] != "pending" else "pending",
                                              "identifier": {"type": "ip", "value": state["ip"]},
                                              "challenges": [{"type": "http-01", "url": f"{self.base}/challenge/{number}",
                                                              "token": state["token"], "status": "pending"}]})
        if kind == "challenge":
            request = urllib.request.Request(f"http://{self.challenge_address}/.well-known/acme-challenge/{state['token']}",
                                             headers={"Host": state["ip"]})
            answer = urllib.request.urlopen(request, timeout=10).read().decode()
            if answer == f"{state['token']}.{self._thumbprint}":
                state["status"] = "ready"
            return self._reply(handler, 200, {"type": "http-01", "status": "valid"})
        if kind == "finalize":
            csr = x509.load_der_x509_csr(b64url_decode(payload["csr"]))
            state["certificate"] = self._issue(csr, state["ip"])
            state["status"] = "valid"
            return self._reply(handler, 200, self._order(number))
        if kind == "certificate":
            return self._reply(handler, 200, (state["certificate"] + certificate_pem(self.authority[0])).encode(),
                               content_type="application/pem-certificate-chain")
        return self._reply(handler, 404)

    def _order(self, number):
        state = self._state[number]
        order = {"status": state["status"], "identifiers": [{"type": "ip", "value": state["ip"]}],
                 "authorizations": [f"{self.base}/authz/{number}"], "finalize": f"{self.base}/finalize/{number}"}
        if state["status"] == "valid":
            order["certificate"] = f"{self.base}/certificate/{number}"
        return order

    def _issue(self, csr, ip):
        now = datetime.datetime.now(datetime.timezone.utc)
        not_before = now - datetime.timedelta(minutes=5)
        not_after = not_before + self.lifetime
        if self.hours_left is not None:
            not_after = now + datetime.timedelta(hours=self.hours_left)
        names = [x509.IPAddress(ipaddress.ip_address(ip))] + [x509.DNSName(name) for name in self.extra_names]
        certificate = (x509.CertificateBuilder()
                       .subject_name(x509.Name([]))
                       .issuer_name(self.authority[0].subject)
                       .public_key(csr.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(not_before).not_valid_after(not_after)
                       .add_extension(x509.SubjectAlternativeName(names), critical=True)
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                       .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.authority[1].public_key()), critical=False)
                       .sign(self.authority[1], hashes.SHA256()))
        return certificate.public_bytes(serialization.Encoding.PEM).decode()
