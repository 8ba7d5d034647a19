"""Runs quillmere-browser the way the host does, against a stand-in of the
host bridge written from its record format, with certificates made here."""

import datetime
import ipaddress
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "e2e"))
import host_process  # noqa: E402

GATEWAY = os.environ["QUILLMERE_BROWSER"]
INSTANCE = "ab" * 32
STATUS_TOKEN = "cd" * 32


def free_port():
    """A port free for both TCP and UDP, from a base this process claims (see
    tests/e2e/host_process.py): below the ephemeral range, so no client's
    connection takes it before the gateway binds it, and held from the
    other tests. The base's host ports stay unused; base + 2 is none of them."""
    for _ in range(20):
        port = host_process.free_base_port() + 2
        if host_process.port_free(port) and host_process.udp_port_free(port):
            return port
    raise RuntimeError("no free port")


def hold_port(port):
    """A TCP socket listening on 127.0.0.1:port, keeping the gateway off it.
    With SO_REUSEADDR, as the gateway's own: a connection of an earlier test's
    gateway on the port may still be in TIME_WAIT, and only a socket without
    it is refused for that."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen(1)
    return holder


def make_certificate(ip="127.0.0.1", days=6, issuer=None, dns=(), hours_left=None):
    """A P-256 certificate for the IP (and names), self-signed or by issuer."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = not_before + datetime.timedelta(days=days)
    if hours_left is not None:
        not_after = now + datetime.timedelta(hours=hours_left)
    names = [x509.IPAddress(ipaddress.ip_address(ip))] + [x509.DNSName(name) for name in dns]
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ip)])
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer[0].subject if issuer else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.SubjectAlternativeName(names), critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer[1].public_key()), critical=False)
    certificate = builder.sign(issuer[1] if issuer else key, hashes.SHA256())
    return certificate, key


def make_authority(name="gateway test authority"):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    certificate = (x509.CertificateBuilder()
                   .subject_name(subject).issuer_name(subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                   .sign(key, hashes.SHA256()))
    return certificate, key


def certificate_pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM).decode()


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def spki_hash(certificate):
    import base64
    import hashlib
    der = certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def read_record(connection, limit=1 << 24):
    header = _read_exactly(connection, 4)
    if header is None:
        return None
    length = struct.unpack(">I", header)[0]
    if length == 0 or length > limit:
        return None
    return _read_exactly(connection, length)


def _read_exactly(connection, size):
    data = b""
    while len(data) < size:
        piece = connection.recv(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


class BridgeStandIn:
    """The host's loopback bridge: answers "health" with the instance,
    records every record it receives, and answers other operations through
    a replaceable function. Unhealthy, it closes health checks unanswered;
    silent, it leaves them unanswered until the gateway gives up."""

    def __init__(self, instance=INSTANCE, host="127.0.0.1", listener=None):
        """listener: an unbound socket to serve on (one made in another network namespace)."""
        self.instance = instance
        self.records = []
        self.answer = lambda record: {"ok": True}
        self.healthy = True
        self.silent = False
        self.lock = threading.Lock()
        self.listener = listener or socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        with connection:
            connection.settimeout(5)
            try:
                payload = read_record(connection)
                if payload is None:
                    return
                record = json.loads(payload)
                with self.lock:
                    self.records.append(record)
                if record.get("op") == "health":
                    if self.silent:
                        connection.recv(1)
                    if not self.healthy or self.silent:
                        return
                    reply = {"ok": True, "instance": self.instance}
                else:
                    reply = self.answer(record)
                if reply is not None:
                    connection.sendall(framed(json.dumps(reply).encode()))
            except (OSError, ValueError):
                return

    def records_of(self, op):
        with self.lock:
            return [record for record in self.records if record.get("op") == op]

    def statuses(self):
        return [record["status"] for record in self.records_of("https_status")]

    def close(self):
        self.stopping = True
        self.listener.close()


class Gateway:
    """One quillmere-browser process; its standard error is collected."""

    def __init__(self, arguments, env=None, token=STATUS_TOKEN, netns=None, program=GATEWAY):
        environment = dict(os.environ)
        environment.pop("QUILLMERE_BROWSER_STATUS_TOKEN", None)
        if token is not None:
            environment["QUILLMERE_BROWSER_STATUS_TOKEN"] = token
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        environment.update(env or {})
        command = [program] + arguments
        if netns:
            command = ["ip", "netns", "exec", netns] + command
        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_for_line(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.log()):
                return True
            if self.process.poll() is not None:
                time.sleep(0.2)
                return any(text in line for line in self.log())
            time.sleep(0.05)
        return False

    def wait(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def manual_arguments(port, bridge, cert, key, origin=None):
    return [f"--listen=127.0.0.1:{port}", f"--bridge={bridge.address}", f"--instance={INSTANCE}",
            f"--origin={origin or f'https://127.0.0.1:{port}'}", f"--cert={cert}", f"--key={key}"]


def manual_gateway(workspace, bridge):
    """A gateway in manual mode on a free port with a certificate made here:
    (gateway, port, certificate). The caller stops it."""
    certificate, key = make_certificate()
    cert = workspace.write("cert.pem", certificate_pem(certificate))
    keyfile = workspace.write("key.pem", key_pem(key))
    port = free_port()
    return Gateway(manual_arguments(port, bridge, cert, keyfile)), port, certificate


class Workspace:
    """A private temporary directory with the files a test writes."""

    def __init__(self):
        self.directory = tempfile.TemporaryDirectory(prefix="gateway-program-")
        self.path = self.directory.name

    def write(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w") as out:
            out.write(text)
        return path

    def close(self):
        self.directory.cleanup()


def wait_until(predicate, timeout=20, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
