"""The MessagePack byte vectors the C++ codec is tested against, checked with the Python
msgpack package as an independent oracle: each vector is what a Python peer packs for the same
value, and reads back to it."""

import struct

import msgpack
import pytest


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


VECTORS = [
    pytest.param({"Text": "hi"}, {}, "81 A4 54 65 78 74 A2 68 69", id="text"),
    pytest.param(
        {"Audio": {"samples": [f32(0.5), f32(-0.25)], "sample_rate": 16000, "channels": 1,
                   "stream_id": "mic"}},
        {"use_single_float": True},
        "81 A5 41 75 64 69 6F 84 A7 73 61 6D 70 6C 65 73 92 CA 3F 00 00 00 CA BE 80 00 00"
        " AB 73 61 6D 70 6C 65 5F 72 61 74 65 CD 3E 80 A8 63 68 61 6E 6E 65 6C 73 01"
        " A9 73 74 72 65 61 6D 5F 69 64 A3 6D 69 63",
        id="audio",
    ),
    pytest.param({"Binary": [0x01, 0xC8, 0x03]}, {},
                 "81 A6 42 69 6E 61 72 79 93 01 CC C8 03", id="binary"),
    pytest.param({"Raw": {"pixel_format": "Rgb24"}}, {},
                 "81 A3 52 61 77 81 AC 70 69 78 65 6C 5F 66 6F 72 6D 61 74 A5 52 67 62 32 34",
                 id="image-format-raw"),
    pytest.param({"Json": {"a": 2, "b": 1}}, {},
                 "81 A4 4A 73 6F 6E 82 A1 61 02 A1 62 01", id="json-sorted-object"),
    pytest.param({"Json": 2.0}, {}, "81 A4 4A 73 6F 6E CB 40 00 00 00 00 00 00 00",
                 id="json-integral-double"),
]


@pytest.mark.parametrize("value, options, hex_bytes", VECTORS)
def test_vector_is_what_a_python_peer_packs(value, options, hex_bytes):
    expected = bytes.fromhex(hex_bytes)
    assert msgpack.packb(value, **options) == expected
    assert msgpack.unpackb(expected) == value


def test_audio_vector_is_66_bytes():
    assert len(bytes.fromhex(VECTORS[1].values[2])) == 66


def test_integer_forms_match_the_shortest_encoding():
    cases = {0: "00", 127: "7F", 128: "CC 80", 255: "CC FF", 256: "CD 01 00",
             65536: "CE 00 01 00 00", 2**32: "CF 00 00 00 01 00 00 00 00", -1: "FF",
             -32: "E0", -33: "D0 DF", -129: "D1 FF 7F", -32769: "D2 FF FF 7F FF",
             -(2**31) - 1: "D3 FF FF FF FF 7F FF FF FF"}
    for n, hex_bytes in cases.items():
        assert msgpack.packb(n) == bytes.fromhex(hex_bytes), n
