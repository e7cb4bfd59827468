"""A self-contained build backend (PEP 517 and PEP 660) for the larkspindle Python client.

It needs no other package, so an environment can install the client without reaching a package
index. A wheel holds the pure-Python files of ``larkspindle``; an editable wheel holds one
``.pth`` file that puts this folder on the import path.
"""

from __future__ import annotations

import base64
import hashlib
import os
import zipfile
from pathlib import Path

NAME = "larkspindle_client"
DIST = "larkspindle-client"
VERSION = "0.4.3"
SOURCE = Path(__file__).resolve().parent.parent
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
TAG = "py3-none-any"


def _metadata(dist: str = DIST, version: str = VERSION) -> str:
    return f"Metadata-Version: 2.1\nName: {dist}\nVersion: {version}\nRequires-Python: >=3.9\n"


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: client_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def write_wheel(directory: str, dist: str, version: str, files: dict[str, bytes]) -> str:
    """Writes a pure-Python wheel of `files` (archive name -> content); returns its file name.

    Also used to make small local wheels where a package must be installed without an index.
    """
    stem = dist.replace("-", "_")
    info = f"{stem}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata(dist, version).encode()
    files[f"{info}/WHEEL"] = _wheel_file().encode()
    record = [_record_line(n, d) for n, d in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel_name = f"{stem}-{version}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            zf.writestr(name, data)
    return wheel_name


def _package_files() -> dict[str, bytes]:
    files = {}
    for path in sorted((SOURCE / "larkspindle").rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".pyi", ".typed"):
            files[path.relative_to(SOURCE).as_posix()] = path.read_bytes()
    return files


def _prepare_metadata(directory: str) -> str:
    target = Path(directory) / DIST_INFO
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata())
    (target / "WHEEL").write_text(_wheel_file())
    return DIST_INFO


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return write_wheel(wheel_directory, DIST, VERSION, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return write_wheel(wheel_directory, DIST, VERSION, {f"{NAME}.pth": (str(SOURCE) + "\n").encode()})
