"""Python values <-> runtime values, JSON values, the NumPy bridge and signed pickles."""

import json
import math

import numpy as np
import pytest

import larkspindle.runtime as rt

T = rt._testing


# ---- python_to_runtime_data ---------------------------------------------------------------

KIND_CASES = [
    ("ab", "text"),
    (b"\x01\x02", "binary"),
    (bytearray(b"\x01\x02"), "binary"),
    ([], "binary"),
    ([1, 2, 255], "binary"),
    ((1, 2), "binary"),
    ([1, 256], "json"),
    ([1.5], "json"),
    (["a"], "json"),
    ({"a": 1}, "json"),
    ({"type": "Text", "data": "x"}, "json"),
    ({"type": "image", "data": b""}, "json"),
    ({"type": "numpy"}, "json"),
    ({"type": "text", "data": "x"}, "text"),
    ({"type": "json", "value": [1]}, "json"),
    ({"type": "binary", "data": [1, 2]}, "binary"),
    ({"type": "file", "path": "/a"}, "file"),
    (None, "json"),
    (3.5, "json"),
    (np.zeros(2, dtype=np.float32), "numpy"),
]


@pytest.mark.parametrize("value,kind", KIND_CASES)
def test_value_kinds(value, kind):
    assert T.kind(value) == kind


CONVERSION_ERRORS = [
    ({"type": "text", "data": 5}, TypeError, None),
    ({"type": 5}, TypeError, None),
    ({"type": "text"}, ValueError, "Text data missing 'data' field"),
    ({"type": "json"}, ValueError, "Json data missing 'value' field"),
    ({"type": "binary"}, ValueError, "Binary data missing 'data' field"),
    ({"type": "binary", "data": [1, 300]}, OverflowError, None),
    ({"type": "audio", "sample_rate": 16000, "channels": 1}, ValueError,
     "Audio data missing 'samples' field"),
    ({"type": "audio"}, ValueError, "Audio data missing 'samples' field"),
    ({"type": "audio", "samples": [0]}, ValueError, "Audio data missing 'sample_rate' field"),
    ({"type": "audio", "samples": [0], "sample_rate": 1}, ValueError,
     "Audio data missing 'channels' field"),
    ({"type": "audio", "samples": [0, 1], "sample_rate": 16000.0, "channels": 1}, TypeError, None),
    ({"type": "audio", "samples": "ab", "sample_rate": 16000, "channels": 1}, TypeError,
     "Can't extract `str` to `Vec`"),
    ({"type": "audio", "samples": [0], "sample_rate": 2**32, "channels": 1}, OverflowError, None),
    ({"type": "file"}, ValueError, "File data missing 'path' field"),
]


@pytest.mark.parametrize("value,exc,text", CONVERSION_ERRORS)
def test_conversion_errors(value, exc, text):
    with pytest.raises(exc) as e:
        T.kind(value)
    if text is not None:
        assert str(e.value) == text


def test_audio_round_trip_widens_ints_and_drops_extra_fields():
    out = T.roundtrip({"type": "audio", "samples": [0, 1], "sample_rate": 16000, "channels": 1, "x": 1})
    assert out == {"type": "audio", "samples": [0.0, 1.0], "sample_rate": 16000, "channels": 1}
    assert all(type(s) is float for s in out["samples"])
    meta = T.special_value("audio_meta")
    assert list(meta) == ["type", "samples", "sample_rate", "channels"]


class FloatLike:
    def __float__(self):
        return 2.5


# Runs of equal samples (silence), signed zeros, NaN and infinities next to each other, from
# every kind of sequence the samples may come in: each sample comes back as its own value.
AUDIO_SAMPLE_CASES = [
    [0.0] * 5,
    [0.0, -0.0, -0.0, 0.0, 1.5, 1.5, float("nan"), float("nan"), float("inf"), -1.0],
    (0.25, 0.25, 1),
    range(4),
    [FloatLike(), True, 3],
    [],
]


@pytest.mark.parametrize("samples", AUDIO_SAMPLE_CASES)
def test_audio_samples_keep_each_value(samples):
    out = T.roundtrip({"type": "audio", "samples": samples, "sample_rate": 8000, "channels": 1})
    want = [float(np.float32(float(x))) for x in samples]
    got = out["samples"]
    assert type(got) is list and len(got) == len(want)
    for g, w in zip(got, want):
        assert type(g) is float
        if math.isnan(w):
            assert math.isnan(g)
        else:
            assert g == w and math.copysign(1.0, g) == math.copysign(1.0, w)


def test_received_samples_a_program_keeps_are_never_rewritten():
    # Enough frames to go round the module's float ring several times; the program keeps some
    # lists whole, some single floats, and drops the rest, as a consumer would.
    def samples(i):
        return [i + j / 1024 for j in range(960)]  # exact in 32 bits

    kept_lists, kept_floats = [], []
    for i in range(40):
        out = T.roundtrip({"type": "audio", "samples": samples(i), "sample_rate": 48000,
                           "channels": 1})["samples"]
        assert out == samples(i)
        if i % 3 == 0:
            kept_lists.append((i, out))
        elif i % 3 == 1:
            kept_floats.append((i, out[7], out[-1]))
    for i, out in kept_lists:
        assert out == samples(i)
    for i, first, last in kept_floats:
        assert (first, last) == (samples(i)[7], samples(i)[-1])


def test_frames_of_changing_sizes_each_keep_their_own_samples():
    # A received frame's buffer serves the next frame sent from the same thread when that one
    # fits it: frames that fit exactly, fit with room to spare, are too large or too small for
    # it, and are empty, each come back whole and alone, in either order of sizes.
    sizes = [960, 960, 480, 481, 100, 2000, 960, 0, 960, 1920, 960, 9600, 20000, 960]
    for n, i in zip(sizes + sizes[::-1], range(100)):
        samples = (np.arange(n, dtype=np.float32) + i * 1000) / 4
        out = T.roundtrip({"type": "audio", "samples": samples, "sample_rate": 48000,
                           "channels": 1})
        assert out["samples"] == samples.tolist(), (i, n)


def test_audio_samples_that_cannot_be_floats_fail():
    with pytest.raises(TypeError):
        T.kind({"type": "audio", "samples": [0.5, "x"], "sample_rate": 1, "channels": 1})
    with pytest.raises(TypeError):
        T.kind({"type": "audio", "samples": (0.5, None), "sample_rate": 1, "channels": 1})


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_audio_samples_from_numpy_arrays(dtype):
    samples = np.linspace(-1, 1, 7, dtype=dtype)
    out = T.roundtrip({"type": "audio", "samples": samples, "sample_rate": 48000, "channels": 1})
    assert np.allclose(out["samples"], samples.astype(np.float32))
    # A strided view goes through the generic path with the same result.
    out2 = T.roundtrip({"type": "audio", "samples": samples[::2], "sample_rate": 1, "channels": 1})
    assert np.allclose(out2["samples"], samples[::2].astype(np.float32))


def test_file_optional_keys_of_wrong_type_are_left_out():
    out = T.roundtrip({"type": "file", "path": "/p", "size": -1, "filename": 3, "offset": 2,
                       "mime_type": "a/b"})
    assert out == {"type": "file", "path": "/p", "mime_type": "a/b", "offset": 2}


def test_other_variants_to_python():
    assert T.roundtrip("héllo") == "héllo"
    assert T.roundtrip(b"\x00\xff") == b"\x00\xff"
    assert T.roundtrip({"a": 1}) == {"type": "json", "value": {"a": 1}}
    assert T.special_value("video") == {"type": "video", "note": "Video data not fully supported in FFI yet"}
    assert T.special_value("tensor")["note"] == "Tensor data not fully supported in FFI yet"
    assert T.special_value("control") == {
        "type": "control_message",
        "note": "Control message data not fully supported in FFI yet",
    }
    assert T.special_value("image_png") == {
        "type": "image", "data": b"\x01\x02", "width": 2, "height": 1, "mime_type": "image/png"}
    assert "mime_type" not in T.special_value("image_raw")


# ---- values that cannot be converted safely -------------------------------------------------

def nested(levels, make=lambda inner: [inner]):
    """A value of exactly `levels` nested containers (lists unless `make` says otherwise)."""
    value = []
    for _ in range(levels - 1):
        value = make(value)
    return value


def self_list():
    a = [1]
    a.append(a)
    return a


def self_dict():
    d = {"k": 1}
    d["me"] = d
    return d


def indirect_cycle():
    outer = {"list": []}
    outer["list"].append({"back": outer})
    return outer


TOO_DEEP = ("Python value nested too deeply: more than 1023 levels of lists, tuples and dicts")


def cycle_text(kind):
    return (f"Python value contains itself: a {kind} holds a reference to a container that "
            "encloses it (reference cycles cannot be converted)")


UNSAFE_VALUES = [
    (nested(1024), TOO_DEEP),
    (nested(50_000), TOO_DEEP),
    (nested(2000, lambda inner: {"k": inner}), TOO_DEEP),
    (nested(2000, lambda inner: (inner,)), TOO_DEEP),
    ({"type": "json", "value": nested(5000)}, TOO_DEEP),
    (self_list(), cycle_text("list")),
    (self_dict(), cycle_text("dict")),
    (indirect_cycle(), cycle_text("dict")),
    ({"type": "json", "value": self_list()}, cycle_text("list")),
]


@pytest.mark.parametrize("value,text", UNSAFE_VALUES)
def test_deep_or_self_referencing_values_raise_value_error(value, text):
    with pytest.raises(ValueError) as e:
        T.kind(value)
    assert str(e.value) == text


def test_nesting_up_to_the_value_model_limit_converts():
    deepest = nested(1023)
    assert T.kind(deepest) == "json"
    back = T.roundtrip(deepest)["value"]
    for _ in range(1022):
        back = back[0]
    assert back == []
    shared = [1, 2]
    assert T.json_roundtrip([shared, shared, {"a": shared}]) == [[1, 2], [1, 2], {"a": [1, 2]}]


# ---- NumPy bridge ---------------------------------------------------------------------------

# Arrays of the other byte order are converted to native order on the way in: their values
# survive, wherever they go (a value of its own, audio samples, inside a JSON value).
@pytest.mark.parametrize("dtype", [">f4", ">f8", "<f4", "=f8"])
def test_arrays_of_either_byte_order_keep_their_values(dtype):
    a = (np.arange(6).reshape(2, 3) / 4).astype(dtype)
    assert a.dtype.str == np.dtype(dtype).str
    back = T.roundtrip(a)
    assert back.dtype == np.dtype(dtype).newbyteorder("=") and back.shape == (2, 3)
    np.testing.assert_array_equal(back, a)
    np.testing.assert_array_equal(T.json_roundtrip({"a": a})["a"], a)
    flat = a.ravel()
    out = T.roundtrip({"type": "audio", "samples": flat, "sample_rate": 8000, "channels": 1})
    assert out["samples"] == flat.astype(np.float32).tolist()


@pytest.mark.parametrize("dtype", [
    "?", "i1", "i2", "<i4", ">i8", "u1", "u2", "u4", "u8", "f2", "f4", ">f8", "g", "c8", "c16",
    "M8[ns]", "m8[s]", "U3", "S2", "O", [("a", "<i4"), ("b", "f8")],
])
def test_array_dtype_names_are_numpys_own(dtype):
    """The dtype text of an array is NumPy's name for it, whatever the kind."""
    a = np.zeros(2, dtype=dtype)
    assert T.numpy_fields(a)["dtype"] == a.dtype.name


def test_big_endian_array_of_other_dtypes_goes_in_native_order():
    f = T.numpy_fields(np.array([1, 258], dtype=">i2"))
    assert f["dtype"] == "int16" and f["data"] == np.array([1, 258], dtype="<i2").tobytes()


@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0)])
def test_empty_float_arrays(shape):
    a = np.zeros(shape, dtype=np.float32)
    back = T.roundtrip(a)
    assert back.dtype == np.float32 and back.shape == shape
    out = T.roundtrip({"type": "audio", "samples": np.zeros(0, dtype=np.float32),
                       "sample_rate": 8000, "channels": 1})
    assert out["samples"] == []
    assert T.json_roundtrip({"a": a})["a"].shape == shape


def test_fortran_array_goes_in_row_major_with_its_strides_and_flags():
    a = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    f = T.numpy_fields(a)
    assert f["data"] == np.ascontiguousarray(a).tobytes()
    assert f["shape"] == [2, 3] and f["dtype"] == "float32"
    assert f["strides"] == list(a.strides)
    assert (f["c_contiguous"], f["f_contiguous"]) == (False, True)
    back = T.roundtrip(a)
    assert back.flags.c_contiguous and back.shape == (2, 3)
    assert np.array_equal(back, a)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_arrays_round_trip(dtype):
    a = np.random.default_rng(1).standard_normal((4, 5)).astype(dtype)
    for fn in (T.roundtrip, T.roundtrip_copy):
        b = fn(a)
        assert b.dtype == a.dtype and np.array_equal(a, b)


def test_array_handed_out_owns_its_buffer():
    b = T.roundtrip(np.arange(4, dtype=np.float32))
    b[0] = 9  # writable, and independent of the runtime value it came from
    assert b.tolist() == [9.0, 1.0, 2.0, 3.0]


def test_numpy_values_out():
    assert T.numpy_value(b"\x00" * 4, "int16", [2]) == {
        "type": "numpy", "shape": [2], "dtype": "int16", "note": "Dtype int16 not yet supported in FFI"}
    arr = T.numpy_value(np.array([1.0, 2.0], dtype=np.float32).tobytes() + b"\x01\x02", "float32", [2])
    assert arr.tolist() == [1.0, 2.0]
    with pytest.raises(ValueError):
        T.numpy_value(np.zeros(2, dtype=np.float32).tobytes(), "float32", [3])


def test_large_array_is_not_copied_through_python():
    # A C-contiguous array crosses in one copy, from its buffer straight into the runtime's
    # buffer: no Python-side copy of the samples (such as tobytes()) is made on the way.
    import tracemalloc

    a = np.ones(48000, dtype=np.float32)
    T.kind(a)  # warm up any one-time allocations
    tracemalloc.start()
    try:
        T.kind(a)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < a.nbytes // 4


# ---- JSON values ----------------------------------------------------------------------------

def test_json_scalars_and_containers():
    assert T.to_json_text(True) == "true"
    assert T.to_json_text(1) == "1"
    assert T.to_json_text(2**63) == "9.223372036854776e+18"
    assert T.to_json_text(float("nan")) == "null"
    assert T.to_json_text(np.bool_(True)) == "true"
    assert T.to_json_text(np.int16(5)) == "5"
    assert T.json_roundtrip((1, "a")) == [1, "a"]
    assert list(T.json_roundtrip({"b": 1, "a": 2})) == ["a", "b"]
    assert T.from_json_text("18446744073709551615") == 1.8446744073709552e19
    assert T.from_json_text("-5") == -5 and type(T.from_json_text("-5")) is int


def test_dict_with_non_str_key_fails_without_pickling():
    with pytest.raises(TypeError):
        T.to_json_text({1: "a"})


def test_numpy_marker_round_trip():
    a = np.arange(4, dtype=np.float32).reshape(2, 2)
    text = json.loads(T.to_json_text({"x": a}))
    marker = text["x"]
    assert marker["__numpy__"] is True
    assert marker["array"]["meta"] == {"c_contiguous": True, "dtype": "float32", "f_contiguous": False,
                                       "shape": [2, 2], "size": 4}
    back = T.json_roundtrip({"x": a})["x"]
    assert back.dtype == np.float32 and np.array_equal(back, a)


NUMPY_MARKER_ERRORS = [
    ({"__numpy__": True}, "Missing 'array' field"),
    ({"__numpy__": True, "array": {"meta": [[2], "float32", 2, True]}},
     "Failed to parse array data: invalid length 4, expected struct NumpyArrayMeta with 5 elements"),
    ({"__numpy__": True, "array": {"data": ""}}, "Failed to parse array data: missing field `meta`"),
    ({"__numpy__": True, "array": 5},
     "Failed to parse array data: invalid type: integer `5`, expected struct NumpyArrayData"),
    ({"__numpy__": True, "array": [[[1], "float32", 1, True, False], "***"]}, "Failed to decode base64: "),
]


@pytest.mark.parametrize("marker,text", NUMPY_MARKER_ERRORS)
def test_numpy_marker_errors(marker, text):
    with pytest.raises(ValueError) as e:
        T.from_json_text(json.dumps(marker))
    assert str(e.value).startswith(text)


def test_marker_look_alikes_stay_plain_dicts():
    assert T.from_json_text('{"__numpy__": 1, "array": 2}') == {"__numpy__": 1, "array": 2}
    assert T.from_json_text('{"__pickled__": true, "data": 5}') == {"__pickled__": True, "data": 5}
    assert T.from_json_text('{"__pickled__": true}') == {"__pickled__": True}
    assert T.from_json_text('{"__pyobj__": true, "id": 7}') == {"__pyobj__": True, "id": 7}
    with pytest.raises(ValueError, match="^Failed to decode base64: "):
        T.from_json_text('{"__pickled__": true, "data": "***"}')


class _Point:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, _Point) and other.x == self.x


def test_objects_json_cannot_hold_are_pickled_and_signed():
    marker = json.loads(T.to_json_text({1, 2}))
    assert marker["__pickled__"] is True and marker["type"] == "set"
    assert len(marker["sig"]) == 64
    assert T.json_roundtrip({1, 2}) == {1, 2}
    assert T.json_roundtrip(_Point(3)) == _Point(3)


def test_foreign_or_tampered_pickles_are_not_loaded():
    import base64
    import os
    import pickle

    class Boom:
        def __reduce__(self):
            return (os.system, ("echo pwned",))

    payload = base64.b64encode(pickle.dumps(Boom())).decode()
    foreign = {"__pickled__": True, "data": payload, "type": "Boom"}
    assert T.from_json_text(json.dumps(foreign)) == foreign
    signed = json.loads(T.to_json_text({1, 2}))
    signed["data"] = base64.b64encode(pickle.dumps({3})).decode()
    assert T.from_json_text(json.dumps(signed)) == signed


def test_pickles_are_trusted_only_by_processes_that_share_the_key():
    """The signing key reaches child processes only through their environment; nothing in the
    module hands it out."""
    import os
    import subprocess
    import sys

    assert not [name for name in dir(T) if "key" in name]
    produce = "import larkspindle.runtime as rt\nprint(rt._testing.to_json_text({1, 2}))\n"
    consume = ("import sys, larkspindle.runtime as rt\n"
               "print(rt._testing.from_json_text(sys.stdin.read()))\n")

    def run(code, key, stdin=None):
        env = dict(os.environ, LARKSPINDLE_LOG="off")
        env.pop("LARKSPINDLE_PICKLE_KEY", None)
        if key is not None:
            env["LARKSPINDLE_PICKLE_KEY"] = key
        return subprocess.run([sys.executable, "-c", code], input=stdin, capture_output=True,
                              text=True, env=env, check=True).stdout.strip()

    key = "ab" * 32
    signed = run(produce, key)
    assert json.loads(signed)["__pickled__"] is True
    assert run(consume, key, signed) == "{1, 2}"
    assert "__pickled__" in run(consume, "cd" * 32, signed)
    assert "__pickled__" in run(consume, None, signed)
    assert "__pickled__" in T.from_json_text(signed)  # nor does this process share it
