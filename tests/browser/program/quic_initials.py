"""A QUIC v1 client's first flight, written from RFC 9000 and RFC 9001: Initial
packets that carry a TLS 1.3 ClientHello for "h3", protected with the Initial
keys of their Destination Connection ID, and the server's first answers
(Retry or Initial) read back. Enough to start handshakes, never to finish one."""

import hashlib
import hmac
import os
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION_1 = 0x00000001
INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
RETRY_KEY = bytes.fromhex("be0c690b9f66575a1d766b54e368c84e")
RETRY_NONCE = bytes.fromhex("461599d35d632bf2239825bb")
DATAGRAM_SIZE = 1200
PACKET_NUMBER_LENGTH = 4

INITIAL, ZERO_RTT, HANDSHAKE, RETRY = range(4)


def varint(value):
    if value < 0x40:
        return bytes([value])
    if value < 0x4000:
        return struct.pack(">H", 0x4000 | value)
    if value < 0x40000000:
        return struct.pack(">I", 0x80000000 | value)
    return struct.pack(">Q", 0xC000000000000000 | value)


def _expand_label(secret, label, length):
    """HKDF-Expand-Label with an empty context; every length here fits one block."""
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def read_varint(data, at):
    """(value, offset after it)."""
    size = 1 << (data[at] >> 6)
    value = data[at] & 0x3F
    for byte in data[at + 1:at + size]:
        value = (value << 8) | byte
    return value, at + size


class InitialKeys:
    """The Initial protection keys of one side ("client in" or "server in")
    for the Destination Connection ID of the client's first Initial."""

    def __init__(self, dcid, side=b"client in"):
        initial = hmac.new(INITIAL_SALT, dcid, hashlib.sha256).digest()
        secret = _expand_label(initial, side, 32)
        self.aead = AESGCM(_expand_label(secret, b"quic key", 16))
        self.iv = _expand_label(secret, b"quic iv", 12)
        self.header = Cipher(algorithms.AES(_expand_label(secret, b"quic hp", 16)), modes.ECB())

    def _mask(self, sample):
        encryptor = self.header.encryptor()
        return encryptor.update(sample) + encryptor.finalize()

    def _nonce(self, packet_number):
        return bytes(a ^ b for a, b in zip(self.iv, packet_number.to_bytes(12, "big")))

    def protect(self, header, packet_number, payload):
        sealed = self.aead.encrypt(self._nonce(packet_number), payload, header)
        number_at = len(header) - PACKET_NUMBER_LENGTH
        mask = self._mask(sealed[4 - PACKET_NUMBER_LENGTH:20 - PACKET_NUMBER_LENGTH])
        protected = bytearray(header)
        protected[0] ^= mask[0] & 0x0F
        for i in range(PACKET_NUMBER_LENGTH):
            protected[number_at + i] ^= mask[1 + i]
        return bytes(protected) + sealed

    def unprotect(self, packet, number_at, end):
        """The payload of the long-header packet packet[:end] whose packet
        number starts at number_at."""
        mask = self._mask(packet[number_at + 4:number_at + 20])
        first = packet[0] ^ (mask[0] & 0x0F)
        number_length = (first & 0x03) + 1
        number = bytes(packet[number_at + i] ^ mask[1 + i] for i in range(number_length))
        header = bytes([first]) + packet[1:number_at] + number
        return self.aead.decrypt(self._nonce(int.from_bytes(number, "big")), packet[number_at + number_length:end], header)


def _extension(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(scid):
    """A TLS 1.3 ClientHello for "h3" over QUIC: X25519 share, AES-128-GCM."""
    def parameter(kind, value):
        return varint(kind) + varint(len(value)) + value
    params = (parameter(0x0F, scid) +  # initial_source_connection_id
              parameter(0x04, varint(1 << 20)) +  # initial_max_data
              parameter(0x01, varint(10000)))  # max_idle_timeout
    extensions = b"".join([
        _extension(10, struct.pack(">HH", 2, 0x001D)),  # supported_groups
        _extension(13, struct.pack(">HHHH", 6, 0x0403, 0x0804, 0x0401)),  # signature_algorithms
        _extension(16, struct.pack(">HB", 3, 2) + b"h3"),  # application_layer_protocol_negotiation
        _extension(43, b"\x02\x03\x04"),  # supported_versions: TLS 1.3
        _extension(45, b"\x01\x01"),  # psk_key_exchange_modes: psk_dhe_ke
        _extension(51, struct.pack(">HHH", 36, 0x001D, 32) + os.urandom(32)),  # key_share
        _extension(0x39, params),  # quic_transport_parameters
    ])
    body = b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">HH", 2, 0x1301) + b"\x01\x00"
    body += struct.pack(">H", len(extensions)) + extensions
    return b"\x01" + len(body).to_bytes(3, "big") + body


def initial_packet(dcid, scid, token=b""):
    """One datagram of DATAGRAM_SIZE bytes: an Initial with a new ClientHello
    in a CRYPTO frame, padded with PADDING frames."""
    hello = client_hello(scid)
    crypto = b"\x06" + varint(0) + varint(len(hello)) + hello
    header_start = (bytes([0xC0 | (PACKET_NUMBER_LENGTH - 1)]) + struct.pack(">I", VERSION_1) +
                    bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + varint(len(token)) + token)
    # Length covers the packet number, the payload and the 16-byte tag; two bytes of varint.
    payload_size = DATAGRAM_SIZE - len(header_start) - 2 - PACKET_NUMBER_LENGTH - 16
    if payload_size < len(crypto):
        raise ValueError("ClientHello does not fit one datagram")
    payload = crypto + bytes(payload_size - len(crypto))
    header = header_start + struct.pack(">H", 0x4000 | (PACKET_NUMBER_LENGTH + len(payload) + 16))
    header += (0).to_bytes(PACKET_NUMBER_LENGTH, "big")
    return InitialKeys(dcid).protect(header, 0, payload)


def random_ids():
    return os.urandom(16), os.urandom(16)


class LongHeader:
    """The fields of a long-header packet that the server sent first."""

    def __init__(self, datagram):
        if len(datagram) < 7 or not datagram[0] & 0x80:
            raise ValueError("not a long header")
        self.kind = (datagram[0] >> 4) & 0x03
        self.version = struct.unpack(">I", datagram[1:5])[0]
        at = 5
        self.dcid = datagram[at + 1:at + 1 + datagram[at]]
        at += 1 + datagram[at]
        self.scid = datagram[at + 1:at + 1 + datagram[at]]
        at += 1 + datagram[at]
        self.rest = datagram[at:]
        self.datagram = datagram

    def initial_frames(self, client_dcid):
        """{frame type: its content} of the server's Initial, read with the keys
        of the client's Initial to client_dcid: a CRYPTO frame (0x06, the TLS
        bytes) when a handshake began, CONNECTION_CLOSE (0x1c, the error code)
        when it was refused."""
        if self.kind != INITIAL:
            raise ValueError("not an Initial")
        token_length, at = read_varint(self.rest, 0)
        length, at = read_varint(self.rest, at + token_length)
        number_at = len(self.datagram) - len(self.rest) + at
        payload = InitialKeys(client_dcid, b"server in").unprotect(self.datagram, number_at, number_at + length)
        frames, at = {}, 0
        while at < len(payload):
            kind, at = read_varint(payload, at)
            if kind in (0x00, 0x01):  # PADDING, PING
                continue
            if kind in (0x02, 0x03):  # ACK: largest, delay, range count, first range, ranges, ECN counts
                _, at = read_varint(payload, at)
                _, at = read_varint(payload, at)
                ranges, at = read_varint(payload, at)
                for _ in range(1 + 2 * ranges + (3 if kind == 0x03 else 0)):
                    _, at = read_varint(payload, at)
                frames[kind] = None
            elif kind == 0x06:  # CRYPTO: offset, length, data
                _, at = read_varint(payload, at)
                size, at = read_varint(payload, at)
                frames[kind] = payload[at:at + size]
                at += size
            elif kind == 0x1C:  # CONNECTION_CLOSE: error code, frame type, reason
                frames[kind], _ = read_varint(payload, at)
                break
            else:
                raise ValueError("unexpected frame %#x in an Initial" % kind)
        return frames

    def retry_token(self, odcid):
        """The token of a Retry whose integrity tag proves it answers odcid."""
        if self.kind != RETRY or len(self.rest) < 16:
            raise ValueError("not a Retry")
        pseudo = bytes([len(odcid)]) + odcid + self.datagram[:-16]
        AESGCM(RETRY_KEY).decrypt(RETRY_NONCE, self.datagram[-16:], pseudo)
        return self.rest[:-16]


class InitialClient:
    """One UDP socket that starts handshakes with a server and reads what it
    answers first."""

    def __init__(self, server, source="127.0.0.1"):
        self.server = server
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((source, 0))

    def close(self):
        self.socket.close()

    def send(self, datagram):
        self.socket.sendto(datagram, self.server)

    def first_answer(self, scid, timeout=10):
        """The first long-header packet addressed to scid, or None when none
        comes within the timeout (the other handshakes' resends do not count)."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.socket.settimeout(left)
            try:
                datagram, _ = self.socket.recvfrom(65536)
            except socket.timeout:
                return None
            try:
                answer = LongHeader(datagram)
            except ValueError:
                continue
            if answer.dcid == scid:
                return answer
        return None

    def start(self, dcid=None, scid=None, token=b"", timeout=10):
        """(the server's first answer or None, dcid, scid) for one new Initial."""
        fresh_dcid, fresh_scid = random_ids()
        dcid, scid = dcid or fresh_dcid, scid or fresh_scid
        self.send(initial_packet(dcid, scid, token))
        return self.first_answer(scid, timeout), dcid, scid

    def start_validated(self, timeout=10):
        """Starts a handshake, answering a Retry with its token: (the answer to
        the Initial that counts, the id that Initial went to, whether a Retry
        came first)."""
        answer, dcid, scid = self.start(timeout=timeout)
        if answer is None or answer.kind != RETRY:
            return answer, dcid, False
        token = answer.retry_token(dcid)
        again, _, _ = self.start(dcid=answer.scid, scid=scid, token=token, timeout=timeout)
        return again, answer.scid, True


class InitialFlood:
    """A thread that sends valid Initials, each with new random connection ids,
    from one socket at a steady rate until stopped. Answers are never read."""

    def __init__(self, server, per_second):
        self.server = server
        self.per_second = per_second
        self.sent = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def running(self):
        return self.thread.is_alive()

    def _run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flood:
            began = time.monotonic()
            while not self.stopping.is_set():
                dcid, scid = random_ids()
                try:
                    flood.sendto(initial_packet(dcid, scid), self.server)
                except OSError:
                    pass  # a full send buffer drops the datagram, as the network would
                self.sent += 1
                ahead = began + self.sent / self.per_second - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)  # the rate, not a wait for anything

    def stop(self):
        self.stopping.set()
        self.thread.join()
