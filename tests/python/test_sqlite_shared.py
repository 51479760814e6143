"""travo's SQLite client and Python's own sqlite3 module share one SQLite library in a process:
travo changes nothing process-wide, so Python's connections work before, during and after one of
travo's is open, and each sees the other's committed changes in a shared file."""

import ctypes
import os
import pathlib
import sqlite3

import pytest


def load_probe():
    build = pathlib.Path(os.environ.get("TRAVO_BUILD_DIR") or pathlib.Path(__file__).parents[2] / "build")
    path = build / "tests" / "libtravo_lite_probe.so"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    # A sanitizer build cannot be loaded into an interpreter that was not started with the
    # sanitizer's runtime (the runtime ends the process); the plain build runs this test.
    if b"libasan.so" in path.read_bytes():
        pytest.skip(f"{path.name} is a sanitizer build")
    probe = ctypes.CDLL(str(path))
    probe.travo_probe_open.argtypes = [ctypes.c_char_p]
    probe.travo_probe_exec.argtypes = [ctypes.c_char_p]
    probe.travo_probe_query.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    probe.travo_probe_error.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return probe


class Travo:
    def __init__(self, probe):
        self.probe = probe

    def error(self):
        buf = ctypes.create_string_buffer(1000)
        self.probe.travo_probe_error(buf, len(buf))
        return buf.value.decode()

    def open(self, path):
        assert self.probe.travo_probe_open(str(path).encode()) == 0, self.error()

    def exec(self, sql):
        assert self.probe.travo_probe_exec(sql.encode()) == 0, self.error()

    def query(self, sql):
        buf = ctypes.create_string_buffer(1000)
        n = self.probe.travo_probe_query(sql.encode(), buf, len(buf))
        assert n >= 0, self.error()
        return buf.value.decode()

    def close(self):
        self.probe.travo_probe_close()


def python_round_trip():
    con = sqlite3.connect(":memory:")
    con.execute("create table t(a text collate nocase, b)")
    con.executemany("insert into t values (?, ?)", [("x", 1), ("Y", 2.5), ("z", b"\0\1")])
    rows = con.execute("select a, b from t where a = 'y' or b = 1 order by a").fetchall()
    con.close()
    return rows


def test_python_sqlite3_before_during_and_after(tmp_path):
    expected = [("x", 1), ("Y", 2.5)]
    assert python_round_trip() == expected
    threadsafety = sqlite3.threadsafety

    travo = Travo(load_probe())
    db = tmp_path / "shared.db"
    py = sqlite3.connect(db)
    py.execute("create table t(id integer primary key, name text)")
    py.execute("insert into t(name) values ('from python')")
    py.commit()

    travo.open(db)
    try:
        # travo reads Python's committed row and adds its own.
        assert travo.query("select name from t where id = 1") == "from python"
        travo.exec("insert into t(name) values ('from travo')")
        assert python_round_trip() == expected
        assert py.execute("select name from t where id = 2").fetchone() == ("from travo",)
        # Collations and functions travo registers are its connection's alone.
        assert travo.query("select 'a' = 'A' collate UniNoCase") == "1"
        with pytest.raises(sqlite3.OperationalError, match="no such collation sequence"):
            py.execute("select 'a' = 'A' collate UniNoCase").fetchone()
        # A write lock held by Python makes travo's write fail as busy, not hang or crash.
        py.execute("begin immediate")
        py.execute("insert into t(name) values ('pending')")
        assert travo.probe.travo_probe_exec(b"insert into t(name) values ('blocked')") == -1
        assert "locked" in travo.error()
        py.rollback()
        travo.exec("insert into t(name) values ('after the lock')")
    finally:
        travo.close()

    assert py.execute("select group_concat(name, '|') from t").fetchone() == (
        "from python|from travo|after the lock",)
    py.close()
    assert python_round_trip() == expected
    assert sqlite3.threadsafety == threadsafety
