"""The module as a DB-API 2.0 module: its constants, functions, docstrings and connection_pool."""

import pytest

import travo


def test_dbapi_constants():
    assert travo.apilevel == "2.0"
    assert travo.threadsafety == 2 and type(travo.threadsafety) is int
    assert travo.paramstyle == "named"
    assert travo.version == "1.0.1"


def test_functions_and_objects_are_present():
    for name in ("connect", "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks",
                 "TimestampFromTicks", "Binary"):
        assert callable(getattr(travo, name)), name
    for name in ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "binary", "connection_pool"):
        assert hasattr(travo, name), name


def test_module_docstring_ends_with_the_version():
    doc = travo.__doc__
    assert doc.splitlines()[-1] == "Version: 1.0.1"
    assert "\r\n\r\nVersion: 1.0.1" in doc


def test_connect_docstring_lists_the_keys():
    doc = travo.connect.__doc__
    assert "connect(connection string|connection parameters)" in doc
    assert "parameter=value;parameter=value" in doc
    for key in ("Database", "DBFFormat", "IndexOnReading", "CodePage", "ConnectMode",
                "IgnoreBrokenTables", "IgnoreMetadataErrors", "IgnoreDataErrors",
                "IgnoreIndexErrors", "VisualFoxPro", "Exclusive"):
        assert key in doc, key
    assert "\r\n" in doc


def test_function_docstrings_are_usage_texts():
    for function in (travo.Date, travo.Time, travo.Timestamp, travo.DateFromTicks,
                     travo.TimeFromTicks, travo.TimestampFromTicks, travo.Binary):
        for heading in ("SYNTAX", "ARGUMENTS", "RETURN VALUE"):
            assert heading in function.__doc__, (function, heading)


def test_type_cast_and_pool_docstrings_are_usage_texts(tmp_path):
    conn = travo.connect(Database=str(tmp_path))
    docs = [travo.connection_pool.__doc__, type(travo.connection_pool[0]).__doc__]
    for method in ("addtypecast", "cleartypecast"):
        for cls in (type(conn), type(conn.cursor())):
            docs.append(getattr(cls, method).__doc__)
    conn.close()
    for doc in docs:
        assert "not available yet" not in doc
        for heading in ("SYNTAX", "ARGUMENTS", "RETURN VALUE", "Example"):
            assert heading in doc, (doc, heading)
    assert "travo.connection_pool.enabled = True" in travo.connection_pool.__doc__
    assert "addtypecast(travo.NUMBER, str)" in docs[-4]


def test_connection_pool_is_off_with_default_settings():
    pool = travo.connection_pool
    assert pool.enabled is False
    assert pool.id == 0
    assert (pool.min_size, pool.max_size, pool.lifetime, pool.validate) == (0, 100, 0, False)
    assert repr(pool).endswith("; enabled=False, size = 0, max_connections = 100, "
                               "lifetime = 0, validate = False>")
    assert repr(pool).startswith("<connection_pool object at ")
    assert type(pool).__name__ == "connection_pool"


def test_connection_pool_attribute_docstrings():
    cls = travo.connection_pool.__class__
    assert cls.enabled.__doc__ == \
        "Description of the `connection_pool.enabled` attribute is not available yet."
    for name in ("id", "min_size", "max_size", "lifetime", "validate"):
        assert getattr(cls, name).__doc__ == \
            f"Description of the `connection_pool.{name}` attribute is not available yet."


def test_reimport_gives_the_same_module():
    import importlib
    import sys
    first = sys.modules["travo"]
    del sys.modules["travo"]
    try:
        again = importlib.import_module("travo")
        assert again.OperationalError is first.OperationalError
        assert again.binary is first.binary
    finally:
        sys.modules["travo"] = first


def run_python(code):
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=60)


def test_import_fails_cleanly_without_datetime_and_succeeds_after():
    code = "\n".join([
        "import sys",
        "sys.modules['datetime'] = None",
        "try:",
        "    import travo",
        "except ImportError as e:",
        "    print('ImportError', 'datetime' in str(e))",
        "del sys.modules['datetime']",
        "import travo",
        "print(travo.Date(2024, 1, 2), travo.apilevel)",
    ])
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["ImportError True", "2024-01-02 2.0"]


def test_import_fails_cleanly_without_array():
    code = "\n".join([
        "import sys",
        "sys.modules['array'] = None",
        "try:",
        "    import travo",
        "except ImportError as e:",
        "    print('ImportError', 'array' in str(e))",
    ])
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError True"
