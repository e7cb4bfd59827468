import pathlib
import subprocess
import sys

import larkspindle.runtime as rt


def test_version_is_consistent():
    assert rt.__version__ == "0.4.3"
    assert rt.get_runtime_version() == rt.__version__
    assert rt.is_available() is True


def test_import_starts_no_thread():
    # Importing must not start the asynchronous runtime: the thread count of a fresh
    # interpreter is the same before and after the import.
    code = (
        "import os\n"
        "n = len(os.listdir('/proc/self/task'))\n"
        "import larkspindle.runtime\n"
        "print(n, len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    before, after = out.stdout.split()
    assert before == after


def test_stub_file_describes_module():
    stub = pathlib.Path(rt.__file__).with_name("runtime.pyi")
    assert stub.exists(), "runtime.pyi should be generated next to the module"
    text = stub.read_text()
    assert "def get_runtime_version() -> str" in text
    assert "def is_available() -> bool" in text
