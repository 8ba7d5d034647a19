"""Writes one key frame per encoder the way the host's software encoders
make them (FFmpeg's libx264 High, libx265 Main and Main 10, in Annex B with
their parameter sets in the key frame), and an AV1 one, as files
DIRECTORY/NAME.bin, for the web client's codec detection tests.
    encode_key_frames.py DIRECTORY"""

import os
import sys

from fractions import Fraction

import av
import numpy

ENCODERS = [
    # name, codec, width, height, pixel format, options
    ("h264-high-1080", "libx264", 1920, 1080, "yuv420p",
     {"profile": "high", "preset": "veryfast", "tune": "zerolatency", "level": "4.2"}),
    ("hevc-main-1080", "libx265", 1920, 1080, "yuv420p",
     {"preset": "ultrafast", "tune": "zerolatency", "x265-params": "log-level=error:repeat-headers=1"}),
    ("hevc-main10-720", "libx265", 1280, 720, "yuv420p10le",
     {"preset": "ultrafast", "tune": "zerolatency", "x265-params": "log-level=error:repeat-headers=1"}),
    ("av1-main-720", "libsvtav1", 1280, 720, "yuv420p", {"preset": "12"}),
]


def key_frame(codec_name, width, height, pixel_format, options):
    codec = av.CodecContext.create(codec_name, "w")
    codec.width, codec.height, codec.pix_fmt = width, height, pixel_format
    codec.time_base = Fraction(1, 60)
    codec.framerate = 60
    codec.options = options
    picture = numpy.full((height, width, 3), (0x20, 0xA0, 0x60), dtype=numpy.uint8)
    frame = av.VideoFrame.from_ndarray(picture, format="rgb24").reformat(format=pixel_format)
    frame.pts = 0
    packets = list(codec.encode(frame)) + list(codec.encode(None))
    return bytes(packets[0])


def main(directory):
    os.makedirs(directory, exist_ok=True)
    for name, codec, width, height, pixel_format, options in ENCODERS:
        with open(os.path.join(directory, name + ".bin"), "wb") as out:
            out.write(key_frame(codec, width, height, pixel_format, options))


if __name__ == "__main__":
    main(sys.argv[1])
