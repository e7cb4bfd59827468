"""The module surface: items, signatures, argument errors, error mapping and awaitables."""

import asyncio
import inspect
import threading

import pytest

import larkspindle.runtime as rt
from helpers import manifest

T = rt._testing

PUBLIC_ITEMS = [
    "execute_pipeline",
    "execute_pipeline_with_input",
    "execute_pipeline_with_instances",
    "benchmark_pipeline",
    "get_runtime_version",
    "is_available",
    "register_inline_node_class",
    "register_python_node_type",
    "unregister_node_type",
    "list_registered_node_types",
    "create_streaming_session",
    "PyStreamingSession",
    "PyAttachedSession",
    "PySubscription",
    "PyInterceptSession",
    "SessionNotFoundError",
    "ControlAddressError",
    "load_plugin",
    "list_loaded_plugins",
    "telephony",
    "__version__",
]


def test_module_items_in_initialisation_order():
    names = [k for k in vars(rt) if k in PUBLIC_ITEMS]
    assert names == PUBLIC_ITEMS
    assert [n for n in dir(rt.telephony) if not n.startswith("_")] == [
        "TelephonyServer",
        "TelephonyServerConfig",
    ]


SIGNATURES = {
    "execute_pipeline": ("(manifest_json, enable_metrics)", "Execute a pipeline from a JSON manifest"),
    "execute_pipeline_with_input": (
        "(manifest_json, input_data, enable_metrics)",
        "Execute a pipeline with input data",
    ),
    "execute_pipeline_with_instances": (
        "(node_instances, input_data, enable_metrics)",
        "Execute pipeline directly with Python Node instances (Feature 011)",
    ),
    "benchmark_pipeline": (
        "(manifest_json, input_paths, options_json)",
        "Run the reusable Larkspindle benchmark harness from Python.",
    ),
    "get_runtime_version": ("()", "Get runtime version information"),
    "register_inline_node_class": (
        "(cls, node_type=None, multi_output=False, description=None, category=None, "
        "accepts=None, produces=None)",
        "Register a Python class as an inline node — instantiated and called",
    ),
    "register_python_node_type": (
        "(node_type, python_class=None, multi_output=False, description=None, category=None, "
        "accepts=None, produces=None)",
        "Register a Python class as a dotted-path node — instantiated in a",
    ),
    "unregister_node_type": (
        "(node_type)",
        "Remove a node type from both inline and dotted-path registries.",
    ),
    "list_registered_node_types": ("()", None),
    "create_streaming_session": (
        "(manifest_json)",
        "Create a long-lived streaming session for the given manifest.",
    ),
    "load_plugin": (
        "(path)",
        "Load a `.so` / `.dll` / `.dylib` plugin and register its node types",
    ),
    "list_loaded_plugins": (
        "()",
        "Returns the list of `(plugin_path, exposed_node_types)` pairs for",
    ),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signature_and_first_doc_line(name):
    fn = getattr(rt, name)
    sig, first_line = SIGNATURES[name]
    assert fn.__text_signature__ == sig
    assert str(inspect.signature(fn)) == sig
    if first_line is not None:
        assert fn.__doc__.splitlines()[0] == first_line


def test_session_class_surface():
    cls = rt.PyStreamingSession
    assert cls.send_input.__text_signature__ == "($self, data)"
    assert cls.__doc__.splitlines()[0] == "Long-lived streaming session handle, callable from Python."
    assert cls.close.__doc__ == "Gracefully tear down the session. Idempotent."
    assert rt.PyInterceptSession.complete.__text_signature__ == (
        "($self, correlation_id, decision_kind, replacement)"
    )
    for c in (rt.PyStreamingSession, rt.PyAttachedSession, rt.PySubscription, rt.PyInterceptSession):
        assert c.__module__ == "larkspindle.runtime"
        with pytest.raises(TypeError):
            c()


def test_exception_types():
    assert issubclass(rt.SessionNotFoundError, RuntimeError)
    assert issubclass(rt.ControlAddressError, ValueError)
    assert rt.SessionNotFoundError.__module__ == "larkspindle.runtime"
    assert rt.SessionNotFoundError.__qualname__ == "SessionNotFoundError"


# ---- argument errors ----------------------------------------------------------------------

ARG_ERRORS = [
    (lambda: rt.execute_pipeline("{}"),
     "execute_pipeline() missing 1 required positional argument: 'enable_metrics'"),
    (lambda: rt.execute_pipeline_with_input(),
     "execute_pipeline_with_input() missing 3 required positional arguments: "
     "'manifest_json', 'input_data' and 'enable_metrics'"),
    (lambda: rt.unregister_node_type("a", "b"),
     "unregister_node_type() takes 1 positional arguments but 2 were given"),
    (lambda: rt.register_python_node_type("a", None, False, None, None, None, None, 1),
     "register_python_node_type() takes from 1 to 7 positional arguments but 8 were given"),
    (lambda: rt.unregister_node_type(name="x"),
     "unregister_node_type() got an unexpected keyword argument 'name'"),
    (lambda: rt.unregister_node_type("x", node_type="x"),
     "unregister_node_type() got multiple values for argument 'node_type'"),
    (lambda: rt.register_python_node_type("a", multi_output=None),
     "argument 'multi_output': 'NoneType' object is not an instance of 'bool'"),
    (lambda: rt.register_python_node_type("a", accepts="audio"),
     "argument 'accepts': Can't extract `str` to `Vec`"),
    (lambda: rt.register_inline_node_class(object, produces="audio"),
     "argument 'produces': Can't extract `str` to `Vec`"),
    (lambda: rt.unregister_node_type(3),
     "argument 'node_type': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("call,text", ARG_ERRORS)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


async def test_benchmark_refuses_single_str_paths_at_call_time():
    with pytest.raises(TypeError, match="input_paths"):
        rt.benchmark_pipeline("{}", "a.wav", None)


# ---- Error to exception -------------------------------------------------------------------

# The ValueError rows take the kind's own text; only the RuntimeError row embeds the error's full
# message (so the kind's prefix never shows twice).
ERROR_CASES = [
    (("manifest", "bad"), ValueError, "Invalid manifest: bad"),
    (("invalid_manifest", "bad"), ValueError, "Invalid manifest: bad"),
    (("invalid_data", "bad"), ValueError, "Invalid data: bad"),
    (("invalid_input", "bad", "mic"), ValueError, "Invalid input for node 'mic': bad"),
    (("execution", "boom"), RuntimeError, "Execution failed: Execution error: boom"),
    (("io",), RuntimeError, "Execution failed: I/O error: "),
]


@pytest.mark.parametrize("args,exc,text", ERROR_CASES)
def test_error_to_exception(args, exc, text):
    with pytest.raises(exc) as e:
        T.raise_error(*args)
    assert type(e.value) is exc
    if args[0] == "io":
        assert str(e.value).startswith(text)
    else:
        assert str(e.value) == text


async def test_manifest_error_of_a_run_reads_without_a_doubled_prefix():
    cyclic = manifest(("a", "PassThrough"), ("b", "PassThrough"),
                      connections=[("a", "b"), ("b", "a")])
    with pytest.raises(ValueError) as e:
        await rt.execute_pipeline(cyclic, None)
    assert str(e.value) == "Invalid manifest: Pipeline contains a cycle - cannot execute"


def test_validation_error_lists_entries_as_indented_json():
    import json

    with pytest.raises(ValueError) as e:
        T.raise_error("validation", "n", "T", 2)
    head, _, body = str(e.value).partition("\n")
    assert head == "Parameter validation failed (2 error(s)):"
    entries = json.loads(body)
    assert len(entries) == 2 and entries[0]["node_id"] == "n"
    assert body.splitlines()[1].startswith("  {")


# ---- awaitables ----------------------------------------------------------------------------

def test_async_entry_without_running_loop_raises_at_once():
    with pytest.raises(RuntimeError, match="no running event loop"):
        rt.list_registered_node_types()
    with pytest.raises(RuntimeError, match="no running event loop"):
        rt.execute_pipeline("{}", None)


async def test_list_registered_node_types_sorted_unique_and_sees_inline_classes():
    class ListedInline:
        def process(self, data):
            return data

    rt.register_inline_node_class(ListedInline, node_type="ZzListedInline")
    try:
        names = await rt.list_registered_node_types()
        assert names == sorted(set(names))
        assert "PassThrough" in names or "PassThroughNode" in names
        assert "ZzListedInline" in names
    finally:
        rt.unregister_node_type("ZzListedInline")
    assert "ZzListedInline" not in await rt.list_registered_node_types()


async def test_awaitable_resolves_on_callers_loop_thread():
    fut = rt.list_registered_node_types()
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    done_on = []
    fut.add_done_callback(lambda f: done_on.append(threading.get_ident()))
    await fut
    assert done_on == [threading.get_ident()]


async def test_cancelling_the_awaitable():
    fut = rt.list_registered_node_types()
    if fut.cancel():  # refused only when the result was already on its way
        with pytest.raises(asyncio.CancelledError):
            await fut
    else:
        assert isinstance(await fut, list)
    assert isinstance(fut, asyncio.Future)
    # The runtime keeps working after a cancelled call.
    assert await rt.list_registered_node_types()


async def test_benchmark_failure_reaches_python_as_runtime_error():
    with pytest.raises(RuntimeError, match="^Benchmark failed: failed to parse manifest JSON$"):
        await rt.benchmark_pipeline("{}", ["a.wav"], None)


async def test_execute_with_input_converts_every_item_at_call_time():
    with pytest.raises(ValueError, match="Audio data missing 'samples' field"):
        rt.execute_pipeline_with_input("{}", ["ok", b"ok", {"type": "audio"}], None)
    with pytest.raises(TypeError, match="input_data"):
        rt.execute_pipeline_with_input("{}", "abc", None)


def test_telephony_classes_are_real():
    config = rt.telephony.TelephonyServerConfig()
    assert config.sip_bind_address == "0.0.0.0:5060"


# ---- plugins -------------------------------------------------------------------------------

def test_load_plugin_failures_leave_the_list_unchanged(tmp_path):
    before = rt.list_loaded_plugins()
    missing = str(tmp_path / "nope.so")
    with pytest.raises(RuntimeError) as e:
        rt.load_plugin(missing)
    assert str(e.value).startswith(f"load_plugin {missing}: ")
    junk = tmp_path / "junk.so"
    junk.write_bytes(b"not a library")
    with pytest.raises(RuntimeError, match=f"^load_plugin {junk}: "):
        rt.load_plugin(str(junk))
    # A failed load is not remembered: the same path fails again rather than answering [].
    with pytest.raises(RuntimeError, match=f"^load_plugin {junk}: "):
        rt.load_plugin(str(junk))
    assert rt.list_loaded_plugins() == before


def test_internal_failure_becomes_exception_not_crash():
    # A C++ failure inside a guarded call is contained as the panic exception.
    with pytest.raises(RuntimeError) as e:
        T.panic_through_guard("unexpected state")
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "unexpected state"
    assert rt.is_available() is True
