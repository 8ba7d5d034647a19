"""Decoding what a client receives: H.264 access units through PyAV (Debian
python3-av) and Opus packets through libopus by ctypes, so a test can judge
the pictures and the sound rather than only their framing.
"""

import ctypes

import av


def decode_picture(access_unit):
    """The RGB picture (height x width x 3 array) of one access unit, decoded
    by a fresh decoder, so that it must stand on its own."""
    decoder = av.CodecContext.create("h264", "r")
    frames = list(decoder.decode(av.Packet(access_unit)))
    frames += list(decoder.decode(None))
    if not frames:
        raise ValueError("the access unit decoded to no picture")
    return frames[0].to_ndarray(format="rgb24")


def mean_colour(picture):
    return tuple(float(picture[:, :, channel].mean()) for channel in range(3))


class OpusDecoder:
    MAX_FRAME = 5760  # 120 ms at 48 kHz, the longest Opus frame

    def __init__(self, rate=48000, channels=2):
        self._lib = ctypes.CDLL("libopus.so.0")
        self._lib.opus_decoder_create.restype = ctypes.c_void_p
        self._lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        self._lib.opus_decode_float.restype = ctypes.c_int
        self._lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                                ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
        self._lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        error = ctypes.c_int(0)
        self._decoder = self._lib.opus_decoder_create(rate, channels, ctypes.byref(error))
        if error.value != 0 or not self._decoder:
            raise RuntimeError(f"opus_decoder_create failed [{error.value}]")
        self._pcm = (ctypes.c_float * (self.MAX_FRAME * channels))()

    def decode(self, packet):
        """Samples per channel of one packet; negative values are libopus errors."""
        return self._lib.opus_decode_float(self._decoder, packet, len(packet), self._pcm, self.MAX_FRAME, 0)

    def close(self):
        if self._decoder:
            self._lib.opus_decoder_destroy(self._decoder)
            self._decoder = None
