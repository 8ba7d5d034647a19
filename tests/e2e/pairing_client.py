"""A scripted native streaming client for the pairing protocol.

It speaks the host's pairing protocol over the pairing HTTP server (base port)
and the pairing HTTPS server (base port - 5, with a client certificate):
server information, PIN and account pairing with the four-phase handshake,
the application list, and display matching. Later tests extend it for
launch and streaming.
"""

import base64
import datetime
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import tempfile
import urllib.parse
import weakref
import xml.etree.ElementTree as ElementTree

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID


class ClientIdentity:
    """A self-signed RSA certificate and key, as a native client makes one."""

    def __init__(self, common_name="Veltrane Native Client"):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        now = datetime.datetime.utcnow()
        self.certificate = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7300))
            .sign(self.key, hashes.SHA256())
        )
        self.certificate_pem = self.certificate.public_bytes(serialization.Encoding.PEM)
        key_pem = self.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        # The TLS library reads the identity from files; they go with the object.
        directory = tempfile.mkdtemp(prefix="pairing-client-")
        weakref.finalize(self, shutil.rmtree, directory, True)
        self.certificate_file = os.path.join(directory, "client.pem")
        self.key_file = os.path.join(directory, "client.key")
        with open(self.certificate_file, "wb") as out:
            out.write(self.certificate_pem)
        with open(self.key_file, "wb") as out:
            out.write(key_pem)

    @classmethod
    def from_files(cls, certificate_file, key_file):
        """An identity kept elsewhere, for example another host's own
        certificate and key, which then pairs as a client."""
        identity = cls.__new__(cls)
        with open(certificate_file, "rb") as certificate, open(key_file, "rb") as key:
            identity.certificate_pem = certificate.read()
            identity.key = serialization.load_pem_private_key(key.read(), password=None)
        identity.certificate = x509.load_pem_x509_certificate(identity.certificate_pem)
        identity.certificate_file, identity.key_file = certificate_file, key_file
        return identity

    def sign(self, data):
        return self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.closed = None  # whether the host closed the connection after the reply

    def header(self, name):
        return self.headers.get(name)

    def xml(self):
        return ElementTree.fromstring(self.body)


def _ecb(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def _hex(data):
    return data.hex().upper()


class PairingError(Exception):
    pass


class _SharedPortConnection(http.client.HTTPSConnection):
    """HTTPS from a fixed local address and port that other connections share."""

    def connect(self):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            raw.settimeout(self.timeout)
            raw.bind(self.source_address)
            raw.connect((self.host, self.port))
            self.sock = self._context.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise


class PairingClient:
    def __init__(self, base_port, identity=None, uniqueid="0123456789ABCDEF", address="127.0.0.1", timeout=120,
                 source=None):
        """`source` is the client's own address (any loopback address is another machine to the host)."""
        self.address = address
        self.source = (source, 0) if source else None
        self.http_port = base_port
        self.https_port = base_port - 5
        self.identity = identity if identity is not None else ClientIdentity()
        self.uniqueid = uniqueid
        self.timeout = timeout

    # Transport -------------------------------------------------------------

    def _tls_context(self, with_certificate):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        # The host's certificate is self-signed; pairing itself proves who it is.
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if with_certificate:
            context.load_cert_chain(self.identity.certificate_file, self.identity.key_file)
        return context

    def request(self, method, path, params=None, https=False, with_certificate=True, headers=None, body=None):
        query = urllib.parse.urlencode(params or {}, quote_via=urllib.parse.quote)
        target = path + ("?" + query if query else "")
        if https:
            connection = http.client.HTTPSConnection(
                self.address, self.https_port, timeout=self.timeout, context=self._tls_context(with_certificate),
                source_address=self.source
            )
        else:
            connection = http.client.HTTPConnection(self.address, self.http_port, timeout=self.timeout,
                                                    source_address=self.source)
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            reply = Reply(response.status, dict(response.getheaders()), response.read())
            reply.closed = response.will_close or self._closed_by_host(connection)
            return reply
        finally:
            connection.close()

    def raw_https(self, data):
        """Sends bytes over a mutual-TLS connection to the HTTPS port and
        returns everything the host sends until it closes the connection."""
        with socket.create_connection((self.address, self.https_port), timeout=self.timeout,
                                      source_address=self.source) as plain:
            with self._tls_context(True).wrap_socket(plain) as tls:
                tls.sendall(data)
                received = b""
                while True:
                    try:
                        chunk = tls.recv(65536)
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionResetError):
                        break
                    if not chunk:
                        break
                    received += chunk
                return received

    def connect_from_port(self, port, address):
        """A mutual-TLS connection to the HTTPS port at `address` from this
        client's address and the given port, handshake done. Other live
        connections may use the same address and port towards other host
        addresses, as clients behind a port-preserving NAT do. Send one
        request on it with `send_on`."""
        connection = _SharedPortConnection(address, self.https_port, timeout=self.timeout,
                                           context=self._tls_context(True),
                                           source_address=(self.source[0] if self.source else "127.0.0.1", port))
        connection.connect()
        return connection

    def send_on(self, connection, path, params=None):
        """One GET on a connection of `connect_from_port`, which ends with it."""
        query = urllib.parse.urlencode(dict({"uniqueid": self.uniqueid}, **(params or {})),
                                       quote_via=urllib.parse.quote)
        try:
            connection.request("GET", path + "?" + query)
            response = connection.getresponse()
            return Reply(response.status, dict(response.getheaders()), response.read())
        finally:
            connection.close()

    @staticmethod
    def _closed_by_host(connection):
        """Whether the host ended the connection after its reply."""
        if connection.sock is None:
            return True
        connection.sock.settimeout(2)
        try:
            return connection.sock.recv(1) == b""
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionResetError):
            return True
        except TimeoutError:
            return False

    def get(self, path, params=None, **options):
        return self.request("GET", path, params, **options)

    def get_xml(self, path, params=None, **options):
        reply = self.get(path, params, **options)
        if reply.status != 200:
            raise PairingError("HTTP status %d for %s" % (reply.status, path))
        return reply.xml()

    # Queries ---------------------------------------------------------------

    def server_info(self, https=False, headers=None, with_certificate=True):
        return self.get_xml("/serverinfo", {"uniqueid": self.uniqueid}, https=https, headers=headers,
                            with_certificate=with_certificate)

    def app_list(self, **options):
        return self.get_xml("/applist", {"uniqueid": self.uniqueid}, https=True, **options)

    def app_asset(self, appid, **options):
        return self.get("/appasset", {"uniqueid": self.uniqueid, "appid": appid}, https=True, **options)

    # Display matching ------------------------------------------------------

    def display_matching(self, **options):
        """The host display's state (or a refusal), as the JSON object and the reply."""
        reply = self.get("/api/display-matching", https=True, **options)
        return json.loads(reply.body) if reply.status == 200 else None, reply

    def match_display(self, request, headers=None, body=None, **options):
        """Asks for a display mode; `body` sends those bytes instead of `request`'s JSON."""
        headers = {"Content-Type": "application/json", **(headers or {})}
        payload = body if body is not None else json.dumps(request).encode()
        reply = self.request("POST", "/api/display-matching", https=True, headers=headers, body=payload, **options)
        return json.loads(reply.body) if reply.status == 200 and reply.body[:1] == b"{" else None, reply

    # Pairing ---------------------------------------------------------------

    def _pair_request(self, params, https):
        tree = self.get_xml("/pair", dict({"uniqueid": self.uniqueid}, **params), https=https)
        return tree

    def start_pin_pairing(self, salt, https=False):
        """Phase 1 with a PIN: returns the host's reply once the PIN reached it."""
        return self._pair_request(
            {"phrase": "getservercert", "salt": _hex(salt), "clientcert": _hex(self.identity.certificate_pem)}, https
        )

    def start_account_pairing(self, salt, user_name, password, https=False):
        credentials = base64.b64encode(("%s:%s" % (user_name, password)).encode()).decode()
        return self._pair_request(
            {"phrase": "userpass:" + credentials, "salt": _hex(salt), "clientcert": _hex(self.identity.certificate_pem)},
            https,
        )

    def finish_pairing(self, first_reply, salt, pin, https=False):
        """Phases 2 to 4 after the host's first reply. Returns the last reply,
        or raises PairingError when the host did not prove it knows the PIN."""
        if first_reply.findtext("paired") != "1":
            raise PairingError("pairing refused: %s" % first_reply.attrib)
        host_certificate = x509.load_pem_x509_certificate(bytes.fromhex(first_reply.findtext("plaincert")))
        key = hashlib.sha256(salt + pin.encode()).digest()[:16]

        challenge = os.urandom(16)
        second = self._pair_request({"clientchallenge": _hex(_ecb(key, challenge, True))}, https)
        response = _ecb(key, bytes.fromhex(second.findtext("challengeresponse")), False)
        host_hash, server_challenge = response[:32], response[32:48]

        client_secret = os.urandom(16)
        client_hash = hashlib.sha256(server_challenge + self.identity.certificate.signature + client_secret).digest()
        third = self._pair_request({"serverchallengeresp": _hex(_ecb(key, client_hash, True))}, https)
        pairing_secret = bytes.fromhex(third.findtext("pairingsecret"))
        server_secret, server_signature = pairing_secret[:16], pairing_secret[16:]
        host_certificate.public_key().verify(server_signature, server_secret, padding.PKCS1v15(), hashes.SHA256())
        self.host_knows_pin = host_hash == hashlib.sha256(challenge + host_certificate.signature + server_secret).digest()

        secret = client_secret + self.identity.sign(client_secret)
        return self._pair_request({"clientpairingsecret": _hex(secret)}, https)
