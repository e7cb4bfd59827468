"""Registration of node types and inline Python nodes run on the caller's loop."""

import asyncio

import pytest

import larkspindle.runtime as rt

T = rt._testing



# ---- registration ---------------------------------------------------------------------------

def test_register_inline_class_by_name_and_replace(register):
    class Cx:
        def process(self, d):
            return "first"

    assert register(Cx) == "Cx"
    info = T.inline_factory_info("Cx")
    assert info["is_python_node"] is True and info["multi_output"] is False

    class Other:
        def process(self, d):
            return "second"

    assert register(Other, node_type="Cx", multi_output=True) == "Cx"
    assert T.inline_factory_info("Cx")["multi_output"] is True


def test_inline_schema_maps_kind_names(register):
    class S:
        pass

    register(S, description="d", category="c", accepts=["audio", "nonsense", "bytes"],
             produces=["text", "text"])
    schema = T.inline_factory_info("S")["schema"]
    assert schema == {"node_type": "S", "description": "d", "category": "c",
                      "accepts": ["Audio", "Binary"], "produces": ["Text", "Text"]}


def test_register_inline_class_name_errors():
    class Bad:
        pass

    Bad.__name__ = "Bad"
    obj = object()
    with pytest.raises(AttributeError):
        rt.register_inline_node_class(obj)

    class Weird:
        pass

    class Meta(type):
        __name__ = 3

    Odd = Meta("Odd", (), {})
    with pytest.raises(ValueError, match="^cls has no __name__: "):
        rt.register_inline_node_class(Odd)


def test_provider_counts_registered_classes(register):
    name, before, priority = T.inline_provider_info()
    assert (name, priority) == ("inline-python-nodes", 600)

    class Counted:
        pass

    register(Counted)
    assert T.inline_provider_info()[1] == before + 1


def test_python_node_type_registration_and_unregister(register):
    rt.register_python_node_type("pkg.Mod")
    assert T.python_node_spec("pkg.Mod") == {
        "node_type": "pkg.Mod", "python_class": "pkg.Mod", "multi_output": False,
        "description": None, "category": None, "accepts": [], "produces": []}
    rt.register_python_node_type("pkg.Mod", "pkg.mod.Impl", True, "d", "c", ["audio"], ["text"])
    spec = T.python_node_spec("pkg.Mod")
    assert spec["python_class"] == "pkg.mod.Impl" and spec["multi_output"] is True

    class Both:
        pass

    rt.register_inline_node_class(Both, node_type="pkg.Mod")
    assert rt.unregister_node_type("pkg.Mod") is True
    assert T.python_node_spec("pkg.Mod") is None
    assert T.inline_factory_info("pkg.Mod") is None
    assert rt.unregister_node_type("pkg.Mod") is False


# ---- execution --------------------------------------------------------------------------------

async def test_constructor_gets_params_and_node_id_as_name(register):
    seen = []

    class Mixer:
        def __init__(self, **kw):
            seen.append(kw)

        def process(self, data):
            return data.upper()

    register(Mixer)
    outs, counts = await T.run_inline_node("Mixer", "mixer", '{"gain": 2}', ["a", "b"])
    assert outs == ["A", "B"] and counts == [1, 1]
    assert seen == [{"gain": 2, "name": "mixer"}]  # one instance for both inputs
    seen.clear()
    await T.run_inline_node("Mixer", "mixer", '{"name": "x"}', ["a"])
    assert seen == [{"name": "x"}]


async def test_sync_process_values_and_none(register):
    class Echo:
        def __init__(self, **kw):
            pass

        def process(self, data):
            if data == "none":
                return None
            return [1, 2] if data == "list" else {"type": "text", "data": data + "!"}

    register(Echo)
    outs, _ = await T.run_inline_node("Echo", "e", "{}", ["hi", "list"])
    assert outs == ["hi!", b"\x01\x02"]
    with pytest.raises(RuntimeError) as e:
        await T.run_inline_node("Echo", "e", "{}", ["none"])
    assert str(e.value) == "Execution error: Inline node 'e' produced no output"
    assert await T.run_inline_node("Echo", "e", "{}", ["none"], streaming=True) == ([], [0])


async def test_coroutine_process_runs_on_callers_loop(register):
    loop = asyncio.get_running_loop()
    ran_on = []

    class Co:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            ran_on.append(asyncio.get_running_loop())
            await asyncio.sleep(0)
            return {"type": "text", "data": data}

    register(Co)
    outs, _ = await T.run_inline_node("Co", "c", "{}", ["x"])
    assert outs == ["x"] and ran_on == [loop]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
async def test_coroutine_without_a_loop_fails_with_the_dispatch_text(register):
    class Co2:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            return data

    register(Co2)
    with pytest.raises(RuntimeError) as e:
        await T.run_inline_node("Co2", "c", "{}", ["x"], bind_loop=False)
    assert str(e.value) == (
        "Execution error: Python error: RuntimeError: Inline async dispatch requires a captured "
        "asyncio loop, but none was registered. Call from inside `await execute_pipeline*(...)`."
    )


async def test_async_generator_is_iterated_to_its_end(register):
    finished = []

    class Gen:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            for i in range(3):
                yield f"{data}{i}"
                yield None
            finished.append(True)

    register(Gen)
    assert await T.run_inline_node("Gen", "g", "{}", ["a"], streaming=True) == (["a0", "a1", "a2"], [3])
    assert await T.run_inline_node("Gen", "g", "{}", ["b"]) == (["b0"], [1])
    assert finished == [True, True]


async def test_coroutine_returning_generator_or_awaitable(register):
    class Nested:
        def __init__(self, **kw):
            pass

        async def process(self, data):
            async def gen():
                yield "g1"
                yield "g2"

            async def inner():
                return "inner"

            return gen() if data == "gen" else inner()

    register(Nested)
    assert await T.run_inline_node("Nested", "n", "{}", ["gen"], streaming=True) == (["g1", "g2"], [2])
    assert await T.run_inline_node("Nested", "n", "{}", ["co"]) == (["inner"], [1])


async def test_failures_have_their_texts(register):
    class Raises:
        def __init__(self, **kw):
            if kw.get("fail"):
                raise ValueError("nope")

        def initialize(self):
            raise KeyError("init")

    register(Raises)
    with pytest.raises(RuntimeError) as e:
        await T.run_inline_node("Raises", "r", '{"fail": true}', ["x"])
    assert str(e.value) == "Execution error: Inline node 'r' constructor raised: ValueError: nope"
    with pytest.raises(RuntimeError) as e:
        await T.run_inline_node("Raises", "r", "{}", ["x"])
    assert str(e.value) == "Execution error: Python error: KeyError: 'init'"

    class BadProcess:
        def __init__(self, **kw):
            pass

        def process(self, data):
            return {"type": "text"}

    register(BadProcess)
    with pytest.raises(RuntimeError) as e:
        await T.run_inline_node("BadProcess", "b", "{}", ["x"])
    assert str(e.value) == "Execution error: Python error: ValueError: Text data missing 'data' field"


async def test_coroutine_initialize_is_never_awaited_and_missing_initialize_is_fine(register):
    ran = []

    class LazyInit:
        def __init__(self, **kw):
            pass

        async def initialize(self):
            ran.append(True)

        def process(self, data):
            return data

    register(LazyInit)
    with pytest.warns(RuntimeWarning):
        assert await T.run_inline_node("LazyInit", "l", "{}", ["x"]) == (["x"], [1])
        import gc

        gc.collect()
    assert ran == []
