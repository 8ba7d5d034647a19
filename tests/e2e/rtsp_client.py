"""A scripted RTSP client for the host's session set-up on base port + 21.

Every request goes on its own TCP connection, as native clients send them.
With a stream key and encryption on, requests and answers travel in the
encrypted framing: a 24-byte big-endian header (bit 31 set plus the
ciphertext length, the sequence number, the AES-GCM tag) and the ciphertext.
"""

import socket
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HEADER_SIZE = 24
ENCRYPTED_FLAG = 0x80000000


def _iv(sequence, direction):
    return struct.pack("<I", sequence) + bytes(6) + direction + b"R"


def request_text(command, target, cseq=None, headers=(), body=b""):
    lines = [f"{command} {target} RTSP/1.0"]
    if cseq is not None:
        lines.append(f"CSeq: {cseq}")
    lines.extend(f"{name}: {value}" for name, value in headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def seal(key, sequence, plaintext, direction=b"C"):
    sealed = AESGCM(key).encrypt(_iv(sequence, direction), plaintext, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return struct.pack(">II", len(ciphertext) | ENCRYPTED_FLAG, sequence) + tag + ciphertext


def open_frame(key, frame, direction=b"H"):
    """(sequence, plaintext) of one host frame; raises ValueError otherwise."""
    if len(frame) < HEADER_SIZE:
        raise ValueError(f"short frame of {len(frame)} bytes")
    word, sequence = struct.unpack(">II", frame[:8])
    length = word & ~ENCRYPTED_FLAG
    if not word & ENCRYPTED_FLAG or len(frame) != HEADER_SIZE + length:
        raise ValueError("not one encrypted frame")
    tag = frame[8:HEADER_SIZE]
    plaintext = AESGCM(key).decrypt(_iv(sequence, direction), frame[HEADER_SIZE:] + tag, None)
    return sequence, plaintext


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n") if raw else []
        self.status_line = lines[0] if lines else ""
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            self.headers.append((name, value))

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None


class RtspClient:
    def __init__(self, host, port, key=None, timeout=60.0):
        self.host = host
        self.port = port
        self.key = key
        self.timeout = timeout
        self.sequence = 0

    def exchange_raw(self, data, source=None):
        """Sends the bytes on a new connection and reads until the host closes it."""
        with socket.create_connection((self.host, self.port), self.timeout,
                                      source_address=(source, 0) if source else None) as sock:
            sock.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def request(self, command, target, cseq=None, headers=(), body=b""):
        text = request_text(command, target, cseq, headers, body)
        if self.key is None:
            return Response(self.exchange_raw(text))
        self.sequence += 1
        _, plaintext = open_frame(self.key, self.exchange_raw(seal(self.key, self.sequence, text)))
        return Response(plaintext)

    def options(self, cseq):
        return self.request("OPTIONS", f"rtsp://{self.host}:{self.port}", cseq)

    def describe(self, cseq):
        return self.request("DESCRIBE", f"rtsp://{self.host}:{self.port}", cseq)

    def setup(self, stream_type, cseq):
        return self.request("SETUP", f"streamid={stream_type}/0/0", cseq)

    def announce(self, attributes, cseq):
        body = "".join(f"a={name}:{value}\r\n" for name, value in attributes.items())
        body = ("v=0\r\ns=veltrane-test\r\n" + body).encode()
        return self.request("ANNOUNCE", "streamid=control/13/0", cseq,
                            headers=[("Content-length", str(len(body)))], body=body)

    def play(self, cseq):
        return self.request("PLAY", f"rtsp://{self.host}:{self.port}", cseq)


# The attributes ANNOUNCE requires, for a 1280x720 stereo stream at 60 fps.
REQUIRED_ANNOUNCE = {
    "x-nv-audio.surround.numChannels": "2",
    "x-nv-audio.surround.channelMask": "3",
    "x-nv-audio.surround.AudioQuality": "0",
    "x-nv-video[0].packetSize": "1392",
    "x-nv-video[0].clientViewportHt": "720",
    "x-nv-video[0].clientViewportWd": "1280",
    "x-nv-video[0].maxFPS": "60",
    "x-nv-vqos[0].bw.maximumBitrateKbps": "10000",
    "x-nv-video[0].videoEncoderSlicesPerFrame": "1",
    "x-nv-video[0].maxNumReferenceFrames": "1",
}
