"""Bad input from Python never crashes: damaged table and memo files give the module's errors (or
rows), names reaching outside the folder are refused, and the connection stays usable with its
files unchanged. Run under the sanitizer build to check memory safety too."""

import pytest

import travo
from conftest import FIXTURES
from sqlfolder import folder_bytes, standard_table

DAMAGED = [
    ("ruby-dbf/dbase_83.dbf", ".dbt"),
    ("dbffile/vfp9_30_memo.dbf", ".fpt"),
    ("php-xbase/dBase/dBaseVII.dbf", None),
    ("go-dbase/table/TEST.DBF", ".FPT"),
]


@pytest.mark.parametrize("relpath, companion", DAMAGED)
def test_damaged_copies_fail_cleanly(tmp_path, relpath, companion):
    src = FIXTURES / relpath
    data = src.read_bytes()
    header = int.from_bytes(data[8:10], "little")
    memo = src.with_suffix(companion).read_bytes() if companion else None
    for cut in sorted({0, 1, 31, 32, 33, header - 1, header, header + 5, len(data) - 1}):
        folder = tmp_path / f"cut{cut}"
        folder.mkdir()
        (folder / "t.dbf").write_bytes(data[:max(cut, 0)])
        if memo is not None:
            (folder / ("t" + companion.lower())).write_bytes(memo[:len(memo) // 2])
        before = folder_bytes(folder)
        for keys in ({}, {"IgnoreBrokenTables": True}, {"IgnoreDataErrors": True,
                                                         "IgnoreMetadataErrors": True}):
            try:
                conn = travo.connect(Database=str(folder), **keys)
            except travo.OperationalError as e:
                assert str(e)
                continue
            cur = conn.cursor()
            try:
                rows = cur.execute("SELECT * FROM t").fetchall()
                assert isinstance(rows, list)
            except travo.OperationalError as e:
                assert str(e)
            # The connection goes on answering.
            assert cur.execute("SELECT 1").fetchone() == (1,)
            conn.close()
        assert folder_bytes(folder) == before


@pytest.mark.parametrize("sql", [
    'SELECT * FROM "../t"',
    'SELECT * FROM "sub/t"',
    'SELECT * FROM ".."',
    "SELECT * FROM \"t\x00x\"",
])
def test_names_outside_the_folder_are_refused(tmp_path, sql):
    inner = tmp_path / "inner"
    inner.mkdir()
    (inner / "sub").mkdir()
    standard_table(tmp_path, "db3", "t")
    standard_table(inner / "sub", "db3", "t")
    before = folder_bytes(tmp_path), folder_bytes(inner / "sub")
    conn = travo.connect(Database=str(inner))
    cur = conn.cursor()
    with pytest.raises(travo.OperationalError):
        cur.execute(sql)
    assert cur.execute("SELECT 2").fetchone() == (2,)
    conn.close()
    assert (folder_bytes(tmp_path), folder_bytes(inner / "sub")) == before


@pytest.mark.parametrize("args", [
    ("SELECT 1", "not a mapping or sequence of one"),
    ("SELECT :a", {"a": float("nan")}),
    ("SELECT :a", {"a": "\ud800"}),
    ("SELECT :a", {"a": 10 ** 100}),
    ("SELECT :a", {"a": type}),
    ("SELECT :a", {"a": print}),
    ("SELECT :a", {"a": (1, 2)}),
    ("SELECT :a", {"a": b"\x00" * 100000}),
    ("SELECT :a", {1: 2}),
])
def test_odd_parameters_never_crash(tmp_path, args):
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    try:
        cur.execute(*args).fetchall()
    except (travo.Error, UnicodeError, TypeError, OverflowError) as e:
        assert str(e)
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (3,)
    conn.close()
