"""A native client of the host's file transfers, written from the wire rules.

It speaks over the pairing HTTPS server (base port - 5) with the paired
client certificate of a PairingClient: the capability query, the streamed
one-shot upload and the resumable transfer protocol 2 (uploads, folder
uploads, conflict review, snapshot downloads). Raw requests go through a TLS
socket of their own, so tests can send exactly the head they want, stop half
way through a body, or keep a request open.
"""

import base64
import hashlib
import json
import socket
import ssl
import threading
import urllib.parse

CHUNK = 1048576


class TransferReply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def error(self):
        try:
            return self.json().get("error")
        except ValueError:
            return None


class RawRequest:
    """One TLS connection carrying one request, written as the test says."""

    def __init__(self, client, head, body=b""):
        plain = socket.create_connection((client.address, client.https_port), timeout=client.timeout)
        self.sock = client.tls_context().wrap_socket(plain)
        self.sock.sendall(head.encode("latin-1") + body)

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """Reads the reply to its end (the host closes after every transfer reply)."""
        data = b""
        while True:
            try:
                piece = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not piece:
                break
            data += piece
        self.close()
        if not data:
            return None
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return TransferReply(int(lines[0].split()[1]), headers, body)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class TrickledBody(threading.Thread):
    """Sends the body of an open RawRequest `step` bytes every `interval`
    seconds, from a thread of its own, until all `total` bytes are sent, the
    host closes the connection, or `finish` asks for the rest at once; then
    reads the reply (None when the connection ended without one)."""

    def __init__(self, request, total, step=1024, interval=1.0, byte=b"t"):
        super().__init__(daemon=True)
        self.request, self.total, self.step, self.interval, self.byte = request, total, step, interval, byte
        self.sent = 0
        self.reply = None
        self.hurry = threading.Event()
        self.start()

    @property
    def data(self):
        return self.byte * self.total

    def run(self):
        try:
            while self.sent < self.total:
                count = self.total - self.sent if self.hurry.is_set() else min(self.step, self.total - self.sent)
                self.request.send(self.byte * count)
                self.sent += count
                if self.sent < self.total:
                    self.hurry.wait(self.interval)
            self.reply = self.request.reply()
        except OSError:
            self.request.close()

    def finish(self, timeout=120):
        self.hurry.set()
        self.join(timeout)
        return self.reply


class TransferClient:
    def __init__(self, pairing_client, timeout=60):
        self.pairing = pairing_client
        self.address = pairing_client.address
        self.timeout = timeout
        self.with_certificate = True

    @property
    def https_port(self):
        # A host restarted on other ports takes its pairing client along.
        return self.pairing.https_port

    def tls_context(self):
        return self.pairing._tls_context(self.with_certificate)

    # Transport ---------------------------------------------------------------

    def head(self, method, path, params=None, headers=None, length=None):
        query = urllib.parse.urlencode(params or {}, quote_via=urllib.parse.quote)
        target = path + ("?" + query if query else "")
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        if length is not None:
            lines.append("Content-Length: %d" % length)
        return "\r\n".join(lines) + "\r\n\r\n"

    def open(self, method, path, params=None, body=b"", headers=None, length=None):
        """`length` None: the body's own (on a POST or with a body); False: no Content-Length."""
        if length is None and (body or method == "POST"):
            length = len(body)
        elif length is False:
            length = None
        return RawRequest(self, self.head(method, path, params, headers, length), body)

    def request(self, method, path, params=None, body=b"", headers=None, length=None):
        return self.open(method, path, params, body, headers, length).reply()

    def v2(self, method, rest, params=None, body=b"", content_type=None):
        headers = {"Content-Type": content_type} if content_type else {}
        return self.request(method, "/api/transfer/v2/" + rest, params, body, headers)

    def v2_json(self, rest, payload):
        return self.v2("POST", rest, body=json.dumps(payload).encode(), content_type="application/json")

    # Operations ----------------------------------------------------------------

    def capabilities(self, **options):
        return self.request("GET", "/api/transfer/capabilities", **options)

    def upload(self, name, data, checksum=None, headers=None):
        extra = {"Content-Type": "application/octet-stream"}
        if checksum:
            extra["X-File-SHA256"] = checksum
        extra.update(headers or {})
        return self.request("POST", "/api/transfer/upload", {"name": name}, data, extra)

    def upload_request(self, name, length, checksum=None):
        """Head of a one-shot upload whose body the caller sends."""
        extra = {"Content-Type": "application/octet-stream"}
        if checksum:
            extra["X-File-SHA256"] = checksum
        return self.open("POST", "/api/transfer/upload", {"name": name}, headers=extra, length=length)

    def create(self, payload):
        return self.v2_json("create", payload)

    def chunk(self, transfer_id, offset, data):
        return self.v2("POST", transfer_id + "/chunk", {"offset": offset}, data, "application/octet-stream")

    def chunk_request(self, transfer_id, offset, length):
        return self.open("POST", "/api/transfer/v2/%s/chunk" % transfer_id, {"offset": offset},
                         headers={"Content-Type": "application/octet-stream"}, length=length)

    def complete(self, transfer_id):
        return self.v2("POST", transfer_id + "/complete")

    def status(self, transfer_id):
        return self.v2("GET", transfer_id)

    def cancel(self, transfer_id):
        return self.v2("POST", transfer_id + "/cancel")

    def lookup(self, request_id):
        return self.v2("GET", "lookup", {"request_id": request_id})

    def plan(self, payload):
        return self.v2_json("plan", payload)

    def browse(self, path=None, offset=None):
        params = {}
        if path is not None:
            params["path"] = path
        if offset is not None:
            params["offset"] = offset
        return self.v2("GET", "browse", params)

    def manifest(self, path=None):
        return self.v2("GET", "manifest", {"path": path} if path is not None else {})

    def download(self, payload):
        return self.v2_json("download", payload)

    def read(self, snapshot_id, offset, count=None):
        params = {"offset": offset}
        if count is not None:
            params["count"] = count
        return self.v2("GET", snapshot_id + "/read", params)

    def release(self, snapshot_id):
        return self.v2("POST", snapshot_id + "/release")

    # Whole transfers ---------------------------------------------------------------

    @staticmethod
    def file_payload(request_id, name, data, **extra):
        payload = {"request_id": request_id, "name": name, "bytes": len(data), "sha256": sha256(data)}
        payload.update(extra)
        return payload

    def send_from(self, transfer_id, data, offset, chunk=CHUNK):
        """Chunks from the acknowledged offset to the end; returns the last status."""
        while offset < len(data):
            reply = self.chunk(transfer_id, offset, data[offset:offset + chunk])
            if reply is None or reply.status != 200:
                return reply
            offset = reply.json()["offset"]
        return None

    def resumable_upload(self, payload, data, chunk=CHUNK):
        created = self.create(payload)
        if created.status != 200:
            return created
        transfer_id = created.json()["id"]
        failed = self.send_from(transfer_id, data, created.json()["offset"], chunk)
        return failed or self.complete(transfer_id)

    def fetch(self, request_id, path, version, count=None):
        """A whole snapshot download, every chunk checked; returns (snapshot, bytes)."""
        snapshot = self.download({"request_id": request_id, "path": path, "version": version}).json()
        data = bytearray()
        while len(data) < snapshot["bytes"]:
            chunk = self.read(snapshot["id"], len(data), count).json()
            piece = base64.b64decode(chunk["data"])
            assert sha256(piece) == chunk["chunk_sha256"]
            data += piece
        assert sha256(data) == snapshot["sha256"]
        return snapshot, bytes(data)
