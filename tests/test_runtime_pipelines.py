"""One-shot execution: execute_pipeline(_with_input), execute_pipeline_with_instances, and
inline Python nodes run inside real pipelines."""

from __future__ import annotations

import asyncio
import threading

import numpy as np
import pytest

import larkspindle.runtime as rt
from helpers import manifest




# ---- execute_pipeline / execute_pipeline_with_input ---------------------------------------------


async def test_execute_pipeline_sends_the_empty_text(passthrough):
    assert await rt.execute_pipeline(passthrough, None) == ""
    assert await rt.execute_pipeline(passthrough, False) == ""
    result = await rt.execute_pipeline(passthrough, True)
    assert result == {"outputs": "", "metrics": "{}"}
    assert list(result) == ["outputs", "metrics"]


@pytest.mark.parametrize(
    "inputs,expected",
    [
        (["first", "second", "third"], "first"),  # only the first item is sent
        ([], ""),  # like execute_pipeline
        ([b"\x00\x01"], b"\x00\x01"),
        ([{"k": [1, 2]}], {"type": "json", "value": {"k": [1, 2]}}),
        ([{"type": "audio", "samples": [0.5, -0.25], "sample_rate": 8000, "channels": 1}],
         {"type": "audio", "samples": [0.5, -0.25], "sample_rate": 8000, "channels": 1}),
    ],
)
async def test_execute_with_input_returns_the_first_output(passthrough, inputs, expected):
    assert await rt.execute_pipeline_with_input(passthrough, inputs, None) == expected


@pytest.mark.parametrize(
    "input_data,text",
    [
        ({"type": "text", "data": "x"}, "'dict' object is not an instance of 'Sequence'"),
        ({"a", "b"}, "'set' object is not an instance of 'Sequence'"),
        ((x for x in ["a"]), "'generator' object is not an instance of 'Sequence'"),
        ("abc", "Can't extract `str` to `Vec`"),
        (None, "'NoneType' object is not an instance of 'Sequence'"),
    ],
)
async def test_execute_with_input_takes_a_sequence_of_values(passthrough, input_data, text):
    with pytest.raises(TypeError) as e:
        rt.execute_pipeline_with_input(passthrough, input_data, None)
    assert str(e.value) == f"argument 'input_data': {text}"


async def test_execute_with_input_accepts_any_sequence(passthrough):
    assert await rt.execute_pipeline_with_input(passthrough, ("from a tuple",), None) == \
        "from a tuple"


async def test_numpy_array_round_trips_through_a_pipeline(passthrough):
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    out = await rt.execute_pipeline_with_input(passthrough, [a], False)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == (3, 4)
    np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize(
    "suffix,error",
    [
        ("  \n\t", None),
        (" x", "Failed to parse manifest: trailing characters at line 1 column "),
    ],
)
async def test_manifest_text_may_end_in_whitespace_only(passthrough, suffix, error):
    if error is None:
        assert await rt.execute_pipeline(passthrough + suffix, None) == ""
        return
    with pytest.raises(ValueError) as e:
        await rt.execute_pipeline(passthrough + suffix, None)
    assert str(e.value).startswith(error)


async def test_runtime_errors_map_to_python_exceptions():
    with pytest.raises(ValueError, match=r"^Failed to parse manifest: EOF while parsing an object "
                                         r"at line 1 column 1$"):
        await rt.execute_pipeline("{", None)
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline(manifest(("n", "NoSuchNode")), None)
    assert str(e.value) == "Execution failed: Execution error: Unknown node type 'NoSuchNode' for node 'n'"


async def test_pipeline_that_emits_nothing_fails_with_no_output(register):
    class Silent:
        def __init__(self, **kw):
            pass

        def process(self, data):
            return None

    register(Silent, node_type="SilentNode", multi_output=True)
    with pytest.raises(RuntimeError) as e:
        await rt.execute_pipeline(manifest(("s", "SilentNode")), None)
    assert str(e.value) == "Execution failed: Execution error: No output from pipeline"


# ---- inline Python nodes in pipelines ---------------------------------------------------------


async def test_inline_node_gets_params_and_its_id_as_name(register):
    seen = []

    class Mixer:
        def __init__(self, **kw):
            seen.append(kw)

        def process(self, data):
            return f"{data}|gain={seen[-1]['gain']}"

    register(Mixer)
    m = manifest(("p", "PassThrough"), ("mixer", "Mixer", {"gain": 2}))
    assert await rt.execute_pipeline_with_input(m, ["x"], None) == "x|gain=2"
    assert seen == [{"gain": 2, "name": "mixer"}]


async def test_async_generator_node_gives_the_first_of_several_outputs(register):
    steps = []

    class Gen:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            for i in range(3):
                steps.append(i)
                yield f"{data}{i}"
                yield None

    register(Gen, multi_output=True)
    assert await rt.execute_pipeline_with_input(manifest(("g", "Gen")), ["v"], None) == "v0"


def test_coroutines_of_concurrent_calls_run_on_their_own_loops(register):
    """Two calls from two event loops at the same time: each node's coroutine runs on the loop of
    the call that started it, never on whichever loop called last."""
    both_started = threading.Barrier(2, timeout=10)

    class WhereAmI:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            await asyncio.sleep(0)
            return {"type": "text", "data": f"{data}:{threading.get_ident()}"}

    register(WhereAmI)
    results = {}

    def run(tag):
        async def main():
            both_started.wait()  # both loops exist before either call captures its locals
            return await rt.execute_pipeline_with_input(manifest(("w", "WhereAmI")), [tag], None)

        results[tag] = (asyncio.run(main()), threading.get_ident())

    threads = [threading.Thread(target=run, args=(t,)) for t in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    for tag, (out, ident) in results.items():
        assert out == f"{tag}:{ident}"
    assert len(results) == 2


# ---- execute_pipeline_with_instances ----------------------------------------------------------


class Recorder:
    """A node object that writes what happens to it into a shared log."""

    def __init__(self, name, log, result=lambda d: d, has_initialize=True, has_process=True):
        self.name, self.log, self.result = name, log, result
        if has_initialize:
            self.initialize = lambda: log.append((name, "initialize"))
        if has_process:
            self.process = self._process

    def _process(self, data):
        self.log.append((self.name, "process", data))
        return self.result(data)

    def cleanup(self):
        self.log.append((self.name, "cleanup"))


async def test_instances_run_in_order_and_each_cleans_up_once():
    log = []
    chain = [Recorder("a", log, lambda d: d + "1"), Recorder("b", log, lambda d: {"got": d})]
    out = await rt.execute_pipeline_with_instances(chain, "in", True)
    assert out == {"outputs": {"type": "json", "value": {"got": "in1"}}, "metrics": "{}"}
    # initialize is never called; cleanup runs once per object, in chain order.
    assert log == [("a", "process", "in"), ("b", "process", "in1"), ("a", "cleanup"),
                   ("b", "cleanup")]


async def test_instances_without_input_get_the_empty_text():
    log = []
    assert await rt.execute_pipeline_with_instances((Recorder("a", log),), None, None) == ""
    assert log[0] == ("a", "process", "")


async def test_instances_run_off_the_event_loop():
    """The objects' code runs on a runtime thread: the caller's loop keeps running meanwhile (it
    is the loop that releases the waiting node here)."""
    released = threading.Event()
    seen = {}

    class Waits:
        def initialize(self):
            pass

        def process(self, data):
            seen["thread"] = threading.get_ident()
            try:
                asyncio.get_running_loop()
                seen["on_a_loop"] = True
            except RuntimeError:
                seen["on_a_loop"] = False
            seen["released"] = released.wait(10)
            return data + "!"

        def cleanup(self):
            pass

    run = asyncio.ensure_future(rt.execute_pipeline_with_instances([Waits()], "x", None))
    while "thread" not in seen and not run.done():
        await asyncio.sleep(0.005)
    released.set()
    assert await asyncio.wait_for(run, 20) == "x!"
    assert seen == {"thread": seen["thread"], "on_a_loop": False, "released": True}
    assert seen["thread"] != threading.get_ident()


async def test_instance_returning_none_stops_the_chain():
    log = []
    chain = [Recorder("a", log, lambda d: None), Recorder("b", log)]
    with pytest.raises(RuntimeError, match=r"^Node 'instance_0' produced no output$"):
        await rt.execute_pipeline_with_instances(chain, "x", None)
    assert log == [("a", "process", "x"), ("a", "cleanup"), ("b", "cleanup")]


@pytest.mark.parametrize(
    "second,text",
    [
        (dict(has_process=False), "Node 'instance_1' missing required process() method"),
        (dict(has_initialize=False), "Node 'instance_1' missing required initialize() method"),
    ],
)
async def test_instance_shape_is_checked_before_anything_runs(second, text):
    log = []
    chain = [Recorder("a", log), Recorder("b", log, **second)]
    with pytest.raises(AttributeError) as e:
        await rt.execute_pipeline_with_instances(chain, "x", None)
    assert str(e.value) == text
    assert log == [("a", "cleanup")]  # the first executor was released


async def test_instance_errors_and_empty_chain():
    class Boom:
        is_streaming = "yes"  # not a bool: ignored

        def initialize(self):
            pass

        def process(self, data):
            raise KeyError("bad key")

        def cleanup(self):
            pass

    with pytest.raises(KeyError, match="bad key"):
        await rt.execute_pipeline_with_instances([Boom()], "x", None)
    with pytest.raises(ValueError, match="^Cannot execute empty pipeline$"):
        await rt.execute_pipeline_with_instances([], None, None)
    with pytest.raises(ValueError, match="Audio data missing 'samples' field"):
        rt.execute_pipeline_with_instances([Boom()], {"type": "audio"}, None)  # at call time
    with pytest.raises(TypeError, match="node_instances"):
        rt.execute_pipeline_with_instances("abc", None, None)


async def test_cleanup_failure_is_raised_after_a_successful_run():
    log = []

    class NoCleanup:
        def initialize(self):
            pass

        def process(self, data):
            return data

    chain = [NoCleanup(), Recorder("b", log)]
    with pytest.raises(AttributeError, match="cleanup"):
        await rt.execute_pipeline_with_instances(chain, "x", None)
    assert log == [("b", "process", "x"), ("b", "cleanup")]
