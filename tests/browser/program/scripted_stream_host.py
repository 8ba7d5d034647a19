"""A scripted host for the gateway's stream session, written from the bridge's
record formats: it answers "health" and "attach", then runs a script on the
session channel (media records out) while a reader logs every record that
arrives, and a receiver of audio fragments that follows the browser's
rebuild rule."""

import json
import socket
import struct
import threading
import time

from gateway_harness import BridgeStandIn, framed, read_record

VIDEO, AUDIO, CONTROL = 1, 2, 3


def media_record(kind, flags, record_id, micros, payload):
    return struct.pack(">2sBBB3xIQI", b"QL", 1, kind, flags, record_id, micros, len(payload)) + payload


class SessionChannel:
    """The host's end of one attached session channel."""

    def __init__(self, connection):
        self.connection = connection
        self.records = []  # (monotonic time, raw bytes) of every record from the gateway
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.closed_at = None
        self.send_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        self.connection.settimeout(None)
        try:
            while True:
                record = read_record(self.connection)
                if record is None:
                    break
                with self.lock:
                    self.records.append((time.monotonic(), record))
        except OSError:
            pass
        self.closed_at = time.monotonic()
        self.closed.set()

    def send(self, kind, flags, record_id, payload, micros=0):
        with self.send_lock:
            self.connection.sendall(framed(media_record(kind, flags, record_id, micros, payload)))

    def control(self, message):
        self.send(CONTROL, 0, 0, json.dumps(message, separators=(",", ":")).encode())

    def received(self):
        with self.lock:
            return [record for _, record in self.records]

    def ops(self, op):
        found = []
        for record in self.received():
            try:
                value = json.loads(record)
            except ValueError:
                continue
            if isinstance(value, dict) and value.get("op") == op:
                found.append(value)
        return found

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            if self.closed.is_set():
                return predicate(self)
            time.sleep(0.02)
        return False


class ScriptedHost(BridgeStandIn):
    """script(channel) runs on every accepted attach; attach_reply is the
    reply record's JSON (None: close without one)."""

    def __init__(self, script=None, attach_reply=None, attach_delay=0.0):
        super().__init__()
        self.script = script
        self.attach_reply = {"ok": True} if attach_reply is None else attach_reply
        self.attach_delay = attach_delay
        self.channels = []
        self.script_errors = []

    def close(self):
        """Refuses connections from now on (a blocked accept would keep the port open)."""
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _handle(self, connection):
        connection.settimeout(5)
        try:
            payload = read_record(connection)
            if payload is None:
                connection.close()
                return
            record = json.loads(payload)
        except (OSError, ValueError):
            connection.close()
            return
        with self.lock:
            self.records.append(record)
        if record.get("op") == "attach":
            time.sleep(self.attach_delay)
            try:
                connection.sendall(framed(json.dumps(self.attach_reply).encode()))
            except OSError:
                connection.close()
                return
            if self.attach_reply.get("ok") is not True:
                connection.close()
                return
            channel = SessionChannel(connection)
            with self.lock:
                self.channels.append(channel)
            if self.script:
                try:
                    self.script(channel)
                except Exception as failure:  # noqa: BLE001 - reported by the test
                    self.script_errors.append(repr(failure))
            return
        if record.get("op") == "health" and self.healthy:
            reply = {"ok": True, "instance": self.instance}
        else:
            reply = self.answer(record)
        try:
            if reply is not None:
                connection.sendall(framed(json.dumps(reply).encode()))
        except OSError:
            pass
        connection.close()


# GF(2^8) with the polynomial 0x11D, as the browser rebuilds audio fragments.
def _slow_mul(a, b):
    result = 0
    while b:
        if b & 1:
            result ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return result


_PRODUCTS = [bytes(_slow_mul(a, b) for b in range(256)) for a in range(256)]


def gf_mul(a, b):
    return _PRODUCTS[a][b]


def gf_inverse(x):
    result, power, base = 1, 254, x
    while power:
        if power & 1:
            result = gf_mul(result, base)
        base = gf_mul(base, base)
        power >>= 1
    return result


def coefficient(ordinal, column):
    return 1 if ordinal == 0 else gf_inverse(column + ordinal + 8)


def rebuild_group(data, parity, size):
    """data: {index: body} of one group's received data fragments (indexes
    0-7 relative to the group), parity: [(ordinal, body)] in arrival order,
    size: bodies' full lengths {index: length}. Returns the missing bodies."""
    missing = [index for index in size if index not in data]
    if not missing:
        return {}
    if len(missing) > 3 or len(parity) < len(missing):
        return None
    rows = parity[:len(missing)]
    n = len(missing)
    m = [[coefficient(ordinal, j) for j in missing] for ordinal, _ in rows]
    inverse = [[1 if r == c else 0 for c in range(n)] for r in range(n)]
    for column in range(n):
        pivot = next((r for r in range(column, n) if m[r][column]), None)
        if pivot is None:
            return None
        m[column], m[pivot] = m[pivot], m[column]
        inverse[column], inverse[pivot] = inverse[pivot], inverse[column]
        scale = gf_inverse(m[column][column])
        m[column] = [gf_mul(v, scale) for v in m[column]]
        inverse[column] = [gf_mul(v, scale) for v in inverse[column]]
        for r in range(n):
            if r != column and m[r][column]:
                factor = m[r][column]
                m[r] = [v ^ gf_mul(factor, w) for v, w in zip(m[r], m[column])]
                inverse[r] = [v ^ gf_mul(factor, w) for v, w in zip(inverse[r], inverse[column])]
    length = len(rows[0][1])
    rebuilt = {j: bytearray(length) for j in missing}
    for k in range(length):
        values = []
        for ordinal, body in rows:
            value = body[k] if k < len(body) else 0
            for column, fragment in data.items():
                if k < len(fragment):
                    value ^= gf_mul(coefficient(ordinal, column), fragment[k])
            values.append(value)
        for position, j in enumerate(missing):
            byte = 0
            for r in range(n):
                byte ^= gf_mul(inverse[position][r], values[r])
            rebuilt[j][k] = byte
    return {j: bytes(body[:size[j]]) for j, body in rebuilt.items()}


def parse_fragment(datagram):
    magic, version, kind, flags, group, index, record_id, micros, size, count, fragment_size = \
        struct.unpack(">2sBBBBHIQIHH", datagram[:28])
    return {"magic": magic, "version": version, "kind": kind, "flags": flags, "group": group, "index": index,
            "id": record_id, "time": micros, "size": size, "count": count, "fragment_size": fragment_size,
            "reserved": datagram[28:32], "body": datagram[32:]}
