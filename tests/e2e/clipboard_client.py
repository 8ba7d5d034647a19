"""Clipboard envelopes as a native client seals and opens them.

A request envelope is "QCB1", the 16-byte session id, a 12-byte nonce, the
16-byte AES-256-GCM tag and the ciphertext of an 8-byte big-endian sequence
followed by the UTF-8 text; the first 20 bytes are authenticated too. The
receipt is the same with "QCA1" and 10 bytes of plaintext: the sequence
echoed, a status and the paste gesture. Each direction has its own key,
HMAC-SHA256 of the session secret (the launch's stream key) over a fixed
label and the session id.
"""

import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

REQUEST_LABEL = b"Veltrane clipboard request key v1"
RECEIPT_LABEL = b"Veltrane clipboard receipt key v1"

STATUS_READY, STATUS_UNAVAILABLE, STATUS_UNSUPPORTED, STATUS_BUSY, STATUS_STALE, STATUS_INVALID = range(6)
GESTURE_CTRL_V = 1


class ClipboardSession:
    def __init__(self, secret, session_id):
        assert len(secret) == 16 and len(session_id) == 16
        self.id = session_id
        self.request_key = hmac.new(secret, REQUEST_LABEL + session_id, hashlib.sha256).digest()
        self.receipt_key = hmac.new(secret, RECEIPT_LABEL + session_id, hashlib.sha256).digest()

    def seal_request(self, sequence, text):
        header = b"QCB1" + self.id
        nonce = os.urandom(12)
        sealed = AESGCM(self.request_key).encrypt(nonce, struct.pack(">Q", sequence) + text, header)
        # The library appends the tag; the envelope carries it before the ciphertext.
        return header + nonce + sealed[-16:] + sealed[:-16]

    def open_receipt(self, envelope):
        """(sequence, status, gesture); raises on anything that is not this session's receipt."""
        if len(envelope) != 58 or envelope[:4] != b"QCA1" or envelope[4:20] != self.id:
            raise ValueError("not a receipt of this session: %r" % envelope[:20])
        plaintext = AESGCM(self.receipt_key).decrypt(envelope[20:32], envelope[48:] + envelope[32:48], envelope[:20])
        return struct.unpack(">QBB", plaintext)
