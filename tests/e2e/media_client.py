"""A client's reading of the host's media datagrams and control messages,
written from the wire formats: video shards with Reed-Solomon parity
(AES-GCM when encrypted), audio packets with 4 + 2 parity (AES-CBC when
encrypted), and the control messages with their encrypted wrapper.
"""

import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, generator 2.
_EXP = [0] * 512
_LOG = [0] * 256
_value = 1
for _power in range(255):
    _EXP[_power] = _value
    _LOG[_value] = _power
    _value <<= 1
    if _value & 0x100:
        _value ^= 0x11D
for _power in range(255, 512):
    _EXP[_power] = _EXP[_power - 255]


def gf_mul(a, b):
    return 0 if a == 0 or b == 0 else _EXP[_LOG[a] + _LOG[b]]


def gf_inv(a):
    return _EXP[255 - _LOG[a]]


# Row c: the products c * x for every byte x, for bytes.translate.
_MUL = [bytes(gf_mul(c, x) for x in range(256)) for c in range(256)]


def _scale(row, c):
    return row.translate(_MUL[c])


def _xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def cauchy_rows(data_count, parity_count):
    return [[gf_inv(i ^ (parity_count + j)) for j in range(data_count)] for i in range(parity_count)]


AUDIO_PARITY_ROWS = [[0x77, 0x40, 0x38, 0x0E], [0xC7, 0xA7, 0x0D, 0x6C]]


def parity(rows, data):
    """The parity shards of equally long data shards."""
    out = []
    for row in rows:
        shard = bytes(len(data[0]))
        for coefficient, shard_data in zip(row, data):
            shard = _xor(shard, _scale(shard_data, coefficient))
        out.append(shard)
    return out


def rebuild(rows, shards):
    """The data shards of a block from any `data count` of its shards.

    `shards` maps shard index (data first, then parity) to its bytes;
    rows are the parity rows. Solves for the lost data shards by Gauss-Jordan
    elimination over GF(2^8).
    """
    data_count = len(rows[0])
    lost = [j for j in range(data_count) if j not in shards]
    spare = [i for i in range(len(rows)) if data_count + i in shards][:len(lost)]
    if len(spare) < len(lost):
        raise ValueError(f"{len(lost)} data shards lost, {len(spare)} parity shards left")
    matrix, values = [], []
    for i in spare:
        value = shards[data_count + i]
        for j, shard in shards.items():
            if j < data_count:
                value = _xor(value, _scale(shard, rows[i][j]))
        matrix.append([rows[i][j] for j in lost])
        values.append(value)
    for pivot in range(len(lost)):
        inverse = gf_inv(matrix[pivot][pivot])
        matrix[pivot] = [gf_mul(inverse, c) for c in matrix[pivot]]
        values[pivot] = _scale(values[pivot], inverse)
        for other in range(len(lost)):
            factor = matrix[other][pivot]
            if other != pivot and factor:
                matrix[other] = [c ^ gf_mul(factor, p) for c, p in zip(matrix[other], matrix[pivot])]
                values[other] = _xor(values[other], _scale(values[pivot], factor))
    rebuilt = dict(shards)
    rebuilt.update(zip(lost, values))
    return [rebuilt[j] for j in range(data_count)]


class VideoShard:
    """One shard as the client reads it; `raw` is the plaintext, header included."""

    def __init__(self, raw):
        self.raw = raw
        self.sequence, self.timestamp = struct.unpack_from(">HI", raw, 2)
        self.packet_index, self.frame_index = struct.unpack_from("<II", raw, 16)
        self.flags = raw[24]
        self.block_count = (raw[27] >> 6) + 1
        self.block_index = (raw[27] >> 4) & 3
        fec = struct.unpack_from("<I", raw, 28)[0]
        self.data_count = fec >> 22
        self.shard_index = (fec >> 12) & 0x3FF
        self.fec_percentage = (fec >> 4) & 0xFF


def open_video_datagram(datagram, key=None):
    """The plaintext shard of one video datagram; encrypted ones carry a 32-byte prefix."""
    if key is None:
        return datagram
    iv, tag = datagram[:12], datagram[16:32]
    if iv[8:12] != b"\0\0\0V":
        raise ValueError("not a video IV")
    return AESGCM(key).decrypt(iv, datagram[32:] + tag, None)


def _as_parity_input(raw):
    """A shard as the parity saw it: bytes 0-15 and 28-31 were still zero.

    Bytes 20-23 and 27 are the same in every data shard of a block and were
    written over the parity afterwards, so only they stay unrebuildable.
    """
    return bytes(16) + raw[16:28] + bytes(4) + raw[32:]


def reassemble_frame(shards, lost, packet_size):
    """(frame header, encoded bytes) of one frame, rebuilding the lost shards.

    `shards` are the frame's VideoShards as received, `lost` the
    (block index, shard index) pairs dropped before rebuilding.
    """
    room = packet_size - 16
    payload = b""
    blocks = sorted({s.block_index for s in shards})
    for block in blocks:
        members = {s.shard_index: s for s in shards if s.block_index == block}
        first = next(iter(members.values()))
        parity_count = len(members) - first.data_count
        kept = {j: _as_parity_input(s.raw) for j, s in members.items() if (block, j) not in lost}
        data = kept if parity_count == 0 else None
        if data is None:
            rows = cauchy_rows(first.data_count, parity_count)
            data = dict(enumerate(rebuild(rows, kept)))
        for j in range(first.data_count):
            expected_flags = 0x01 | (0x04 if j == 0 else 0) | (0x02 if j == first.data_count - 1 else 0)
            packet_index = struct.unpack_from("<I", data[j], 16)[0]
            if data[j][24:27] != bytes([expected_flags, 0, 0x10]):
                raise ValueError(f"shard {j} of block {block}: flags {data[j][24:27].hex()}")
            # (block's first sequence number + j) * 256; the sequence field holds its low 16 bits.
            if packet_index & 0xFF or (packet_index >> 8) & 0xFFFF != (first.sequence - first.shard_index + j) & 0xFFFF:
                raise ValueError(f"shard {j} of block {block}: packet index {packet_index}")
            payload += data[j][32:32 + room]
    header = payload[:8]
    last_length = struct.unpack_from("<H", header, 4)[0]
    data_shards = len(payload) // room
    total = (data_shards - 1) * room + last_length
    return header, payload[8:total]


def audio_iv(key_id, sequence):
    return struct.pack(">I", (key_id + sequence) & 0xFFFFFFFF) + bytes(12)


def open_audio_payload(key, key_id, sequence, payload):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(audio_iv(key_id, sequence))).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    padded = decryptor.update(payload) + decryptor.finalize()
    return unpadder.update(padded) + unpadder.finalize()


# Control messages: the type, little-endian, then the payload. Host messages,
# and the messages inside an encrypted wrapper, carry the payload length
# (16-bit little-endian) between the two.
IDX_ENCRYPTED = 0x0001
IDX_PERIODIC_PING = 0x0200
IDX_INVALIDATE_REF_FRAMES = 0x0301
IDX_REQUEST_IDR_FRAME = 0x0302
TERMINATION = bytes.fromhex("0901040080030023")


def control_message(message_type, payload=b"", with_length=True):
    length = struct.pack("<H", len(payload)) if with_length else b""
    return struct.pack("<H", message_type) + length + payload


def _control_iv(sequence, direction):
    return struct.pack("<I", sequence) + bytes(6) + direction + b"C"


def seal_control(key, sequence, message):
    """The client's encrypted wrapper around one message (12-byte IV form)."""
    sealed = AESGCM(key).encrypt(_control_iv(sequence, b"C"), message, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return struct.pack("<HHI", IDX_ENCRYPTED, 4 + 16 + len(ciphertext), sequence) + tag + ciphertext


def open_control(key, wrapper):
    """(sequence, message) of one host wrapper."""
    message_type, length, sequence = struct.unpack_from("<HHI", wrapper)
    if message_type != IDX_ENCRYPTED or length != len(wrapper) - 4:
        raise ValueError(f"not one wrapper: {wrapper.hex()}")
    tag = wrapper[8:24]
    return sequence, AESGCM(key).decrypt(_control_iv(sequence, b"H"), wrapper[24:] + tag, None)
