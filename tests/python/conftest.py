"""Shared helpers of the Python tests: the dbftool command-line front end of the table engine and
the normalisation of what the independent readers (dbfread, dbf) return."""

import datetime
import decimal
import json
import os
import pathlib
import subprocess

import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"


def build_dir():
    return pathlib.Path(os.environ.get("TRAVO_BUILD_DIR") or str(ROOT / "build"))


# The module built in the build folder is the one under test, ahead of any installed copy,
# unless the installed module is the one to test (TRAVO_TEST_INSTALLED=1, scripts/test.sh).
if os.environ.get("TRAVO_TEST_INSTALLED") != "1" and any(build_dir().glob("travo*.so")):
    sys.path.insert(0, str(build_dir()))


def tool_path():
    return build_dir() / "tools" / "dbftool"


class ToolResult:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr.decode("utf-8", "replace").strip()

    def json(self):
        # Numbers as Decimal: currency and numeric values keep their exact digits.
        return json.loads(self.stdout.decode("utf-8"), parse_float=decimal.Decimal)


class Tool:
    def __init__(self, path):
        self.path = path

    def run(self, *args, input=None):
        data = None if input is None else json.dumps(input).encode("utf-8")
        # Under the sanitizer build a memory or undefined-behaviour error exits with 86, never
        # with the tool's own 1 ("refused with a message").
        env = dict(os.environ)
        # Under the sanitizer build the interpreter runs with the runtime preloaded and leak
        # checks off (scripts/test.sh); the tool, a sanitized program itself, gets neither.
        env.pop("LD_PRELOAD", None)
        tool_options = env.pop("TRAVO_TOOL_ASAN_OPTIONS", None)
        if tool_options is None:
            tool_options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = "exitcode=86:" + tool_options
        env["UBSAN_OPTIONS"] = "halt_on_error=1:exitcode=86:" + env.get("UBSAN_OPTIONS", "")
        proc = subprocess.run([str(self.path), *map(str, args)], input=data, env=env,
                              capture_output=True, timeout=120)
        return ToolResult(proc)

    def dump(self, file, *options):
        result = self.run("dump", file, *options)
        assert result.returncode == 0, f"dbftool dump {file} failed: {result.stderr}"
        return result.json()

    def write(self, command, file, *options, input=None):
        result = self.run(command, file, *options, input=input)
        assert result.returncode == 0, f"dbftool {command} {file} failed: {result.stderr}"
        return result


@pytest.fixture
def pooling():
    """Pooling switched on for the test, off again after it."""
    import travo  # the build's module, which the path above finds first
    pool = travo.connection_pool
    pool.enabled = True
    yield pool
    pool.enabled = False


@pytest.fixture(scope="session")
def tool():
    path = tool_path()
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project (cmake --build) and set TRAVO_BUILD_DIR")
    return Tool(path)


# Normalisation ---------------------------------------------------------------------------------

def hexbytes(value):
    return {"hex": bytes(value).hex()}


def iso(value):
    """A date or datetime as the tool writes it."""
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        text = value.strftime("%Y-%m-%dT%H:%M:%S")
        ms = value.microsecond // 1000
        return text + (f".{ms:03d}" if ms else "")
    return value.isoformat()


def same_number(a, b):
    """Numbers read by two readers agree: exactly, or as doubles to the last bits."""
    if a is None or b is None:
        return a is None and b is None
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    da, db = decimal.Decimal(str(a)), decimal.Decimal(str(b))
    if da == db:
        return True
    fa, fb = float(a), float(b)
    return abs(fa - fb) <= 1e-12 * max(abs(fa), abs(fb))
