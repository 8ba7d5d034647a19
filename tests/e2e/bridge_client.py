"""The browser gateway's side of the host's loopback bridge, written from the
record formats: a 4-byte big-endian length and one compact JSON text per
record, one connection per exchange, and after "attach" the session channel
on which the host sends media records (24-byte header: "QL", version 1,
kind, flags, three zero bytes, id, time in microseconds, payload length).

`SessionChannel` drains the channel on a thread of its own, as the gateway
must: the host gives up on a reader that falls 200 ms behind.
"""

import collections
import json
import socket
import struct
import threading
import time

MEDIA_LIMIT = 4 * 1024 * 1024 + 24
VIDEO, AUDIO, CONTROL = 1, 2, 3


def encode_record(value):
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack(">I", len(body)) + body


def _receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def receive_body(sock, limit):
    prefix = _receive_exactly(sock, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack(">I", prefix)
    if not 1 <= length <= limit:
        raise ValueError("invalid bridge record size %d" % length)
    return _receive_exactly(sock, length)


class MediaRecord:
    HEADER = struct.Struct(">2sBBB3sIQI")

    def __init__(self, body):
        if len(body) < 24:
            raise ValueError("short media record")
        magic, version, self.kind, self.flags, reserved, self.id, self.time, length = self.HEADER.unpack_from(body)
        if magic != b"QL" or version != 1 or self.kind not in (VIDEO, AUDIO, CONTROL) or length + 24 != len(body):
            raise ValueError("malformed media record %r" % body[:24])
        if reserved != b"\0\0\0":
            raise ValueError("reserved bytes set")
        self.payload = body[24:]
        self.received = time.monotonic()

    @property
    def key_frame(self):
        return bool(self.flags & 1)

    def control(self):
        return json.loads(self.payload)

    def __repr__(self):
        return "MediaRecord(kind=%d, flags=%d, id=%d, time=%d, %d bytes)" % (self.kind, self.flags, self.id, self.time,
                                                                            len(self.payload))


class BridgeConnection:
    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, value):
        self.sock.sendall(encode_record(value))

    def receive(self, limit=65536):
        """The reply, or None once the host closed without one."""
        try:
            body = receive_body(self.sock, limit)
        except (ConnectionResetError, socket.timeout):
            return None
        return None if body is None else json.loads(body)

    def close(self):
        self.sock.close()


def exchange(port, request, timeout=20):
    connection = BridgeConnection(port, timeout)
    try:
        connection.send(request)
        return connection.receive()
    finally:
        connection.close()


def sign_in(port, name, password, wait=10):
    """The host's answer to the gateway's "login" for the account, once its
    spacing of password checks lets the attempt through (within `wait` seconds)."""
    deadline = time.monotonic() + wait
    while True:
        reply = exchange(port, {"op": "login", "username": name, "password": password})
        if reply.get("code") != 429 or time.monotonic() > deadline:
            return reply
        time.sleep(0.1)


class SessionChannel:
    """An attached session: records arrive into `records` as they come."""

    def __init__(self, port, ticket):
        self.connection = BridgeConnection(port)
        self.connection.send({"op": "attach", "ticket": ticket})
        self.attach_reply = self.connection.receive()
        self.records = collections.deque()
        self.closed = False
        self.error = None
        self._changed = threading.Condition()
        self._consumed = 0
        if self.attach_reply == {"ok": True}:
            self.connection.sock.settimeout(None)
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        else:
            self.closed = True

    def _read(self):
        try:
            while True:
                body = receive_body(self.connection.sock, MEDIA_LIMIT)
                if body is None:
                    break
                record = MediaRecord(body)
                with self._changed:
                    self.records.append(record)
                    self._changed.notify_all()
        except (OSError, ValueError) as error:
            self.error = error
        with self._changed:
            self.closed = True
            self._changed.notify_all()

    def send(self, value):
        self.connection.send(value)

    def next(self, condition=lambda record: True, timeout=20):
        """The next record past those already looked at that meets the
        condition; None when the channel closed or the time ran out."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                while self._consumed < len(self.records):
                    record = self.records[self._consumed]
                    self._consumed += 1
                    if condition(record):
                        return record
                if self.closed:
                    return None
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._changed.wait(remaining)

    def next_control(self, timeout=20):
        record = self.next(lambda r: r.kind == CONTROL, timeout)
        return None if record is None else record.control()

    def wait_closed(self, timeout=20):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self.closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._changed.wait(remaining)
        return True

    def all(self, kind=None):
        with self._changed:
            return [r for r in self.records if kind is None or r.kind == kind]

    def close(self):
        self.connection.close()
