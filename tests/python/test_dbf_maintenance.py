"""PACK, ZAP and the column changes through dbftool, checked with the independent readers dbfread
and dbf: after each change the engine, dbfread and dbf read the same rows, memo values are kept,
and a refused change leaves every file byte for byte as it was. Fixtures are copied first."""

import datetime
import decimal
import shutil

import dbf
import pytest

from conftest import FIXTURES
from test_dbf_roundtrip import assert_rows, dbf_rows, dbfread_rows, live_values, memo_text

D = decimal.Decimal


def copy_fixture(tmp_path, relpath, companions=()):
    src = FIXTURES / relpath
    dst = tmp_path / src.name
    shutil.copy(src, dst)
    for ext in companions:
        shutil.copy(src.with_suffix(ext), dst.with_suffix(ext))
    return dst


def written_by_dbf(tmp_path, kind, spec, rows):
    path = tmp_path / f"{kind}.dbf"
    table = dbf.Table(str(path), spec, dbf_type=kind, codepage="cp1252")
    table.open(dbf.READ_WRITE)
    for row in rows:
        table.append(row)
    table.close()
    return path


def files(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


# The tables: (id, maker, codepage options, a numeric field, a field to drop, a memo field).
def dbase3(tmp_path):
    return copy_fixture(tmp_path, "ruby-dbf/dbase_83.dbf", [".dbt"])


def dbase4(tmp_path):
    return copy_fixture(tmp_path, "dbffile/dbase_8b.dbf", [".dbt"])


def foxpro2(tmp_path):
    return written_by_dbf(tmp_path, "fp", "NAME C(20); QTY N(5,0); BORN D; NOTES M",
                          [("Alpha", 1, datetime.date(2024, 2, 29), "first memo"),
                           ("Beta", -42, None, ""),
                           ("Gamma", 7, datetime.date(1999, 12, 31), memo_text(700)),
                           ("Delta", 8, datetime.date(2000, 1, 1), "fourth")])


def vfp(tmp_path):
    return written_by_dbf(tmp_path, "vfp", "NAME C(20) NULL; QTY N(6,0) NULL; BORN D NULL; NOTES M NULL",
                          [("Alpha", 1, datetime.date(2024, 2, 29), "first memo"),
                           (None, None, None, None),
                           ("Gamma", 7, datetime.date(1999, 12, 31), memo_text(130)),
                           ("Delta", 8, None, "fourth")])


TABLES = {
    "dbase3": (dbase3, ["--codepage", "1252"], "PRICE", "TAXABLE", "DESC"),
    "dbase4": (dbase4, [], "NUMERICAL", "LOGICAL", "MEMO"),
    "foxpro2": (foxpro2, [], "QTY", "BORN", "NOTES"),
    "vfp": (vfp, [], "QTY", "BORN", "NOTES"),
}


def readers_agree(tool, path, options, kind):
    dump = tool.dump(path, *options)
    engine = live_values(dump)
    if kind != "dbase4":  # dbf does not open dBase IV tables
        assert_rows(engine, dbf_rows(path), "dbf")
    if kind != "vfp":  # dbfread does not read Visual FoxPro null flags
        rows, _ = dbfread_rows(path)
        if kind == "dbase4":
            # dbfread takes a dBase IV memo block's length word for the value's length, while
            # it counts the 8-byte block header too: its memo values differ from the engine's
            # already in the fixture. Memo values are compared through the engine instead.
            memo = [i for i, f in enumerate(dump["fields"]) if f["type"] == "M"]
            engine = [[v for i, v in enumerate(r) if i not in memo] for r in engine]
            rows = [[v for i, v in enumerate(r) if i not in memo] for r in rows]
        assert_rows(engine, rows, "dbfread")
    return dump


def column(dump, name):
    return [i for i, f in enumerate(dump["fields"]) if f["name"] == name][0]


def values_of(dump, name):
    i = column(dump, name)
    return [r["values"][i] for r in dump["records"]]


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_column_changes_read_identically(tool, tmp_path, kind):
    make, options, number, dropped, memo = TABLES[kind]
    path = make(tmp_path)
    before = readers_agree(tool, path, options, kind)
    names = [f["name"] for f in before["fields"] if f["type"] != "0"]
    memos = values_of(before, memo)

    tool.write("add-column", path, *options,
               input={"columns": [{"name": "EXTRA", "type": "CHAR", "length": 6}]})
    after = readers_agree(tool, path, options, kind)
    assert [f["name"] for f in after["fields"] if f["type"] != "0"] == names + ["EXTRA"]
    assert set(values_of(after, "EXTRA")) <= {None, ""}
    for name in names:
        assert values_of(after, name) == values_of(before, name), name

    numbers = values_of(after, number)
    tool.write("alter-column", path, *options,
               input={"columns": [{"name": number, "type": "CHAR", "length": 24}]})
    after = readers_agree(tool, path, options, kind)
    for old, new in zip(numbers, values_of(after, number)):
        if old is None:
            assert new in (None, "")
        else:
            assert D(new) == D(str(old))
    assert values_of(after, memo) == memos

    tool.write("drop-column", path, *options, "--column", dropped)
    after = readers_agree(tool, path, options, kind)
    assert dropped not in [f["name"] for f in after["fields"]]
    assert values_of(after, memo) == memos
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [path.name] + [p.name for p in tmp_path.iterdir() if p.suffix.lower() in (".dbt", ".fpt")])


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_pack_reads_identically_and_compacts_the_memo_file(tool, tmp_path, kind):
    make, options, _, _, memo = TABLES[kind]
    path = make(tmp_path)
    tool.write("delete", path, "--recno", 1)
    tool.write("update", path, *options, "--recno", 0, input={"values": {memo: "replaced " * 40}})
    memo_file = [p for p in tmp_path.iterdir() if p.suffix.lower() in (".dbt", ".fpt")][0]
    size = memo_file.stat().st_size
    before = tool.dump(path, *options)
    live = [r for r in before["records"] if not r["deleted"]]

    tool.write("pack", path, *options)
    after = readers_agree(tool, path, options, kind)
    assert [r["values"] for r in after["records"]] == [r["values"] for r in live]
    assert memo_file.stat().st_size < size
    assert path.read_bytes()[-1] == 0x1A


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_zap_end_byte(tool, tmp_path, kind):
    make, options, _, _, _ = TABLES[kind]
    path = make(tmp_path)
    header = int.from_bytes(path.read_bytes()[8:10], "little")
    tool.write("zap", path, *options)
    data = path.read_bytes()
    assert int.from_bytes(data[4:8], "little") == 0
    # Visual FoxPro ends the header without an end byte; the others with exactly one.
    assert data[header:] == (b"" if kind == "vfp" else b"\x1a")
    assert readers_agree(tool, path, options, kind)["records"] == []


@pytest.mark.parametrize("command, options, data", [
    ("drop-column", ["--column", "NOPE"], None),
    ("alter-column", [], {"columns": [{"name": "NAME", "type": "NUMERIC", "length": 6}]}),
    ("add-column", [], {"columns": [{"name": "X", "type": "NOSUCHTYPE"}]}),
])
def test_refused_changes_leave_every_file_as_it_was(tool, tmp_path, command, options, data):
    path = foxpro2(tmp_path)
    before = files(tmp_path)
    result = tool.run(command, path, *options, input=data)
    assert result.returncode == 1, result.stderr
    assert result.stderr
    assert files(tmp_path) == before


def test_create_index_on_a_table_without_production_index_is_refused(tool, tmp_path):
    path = copy_fixture(tmp_path, "ruby-dbf/dbase_83.dbf", [".dbt"])
    before = files(tmp_path)
    result = tool.run("create-index", path, "--column", "NAME", "--tag", "byname")
    assert result.returncode == 1
    assert result.stderr == (
        "CREAETE INDEX is not supported: the dBaseIII format has no production index")
    assert files(tmp_path) == before
    # Without an index REINDEX and DROP INDEX have nothing to do.
    tool.write("reindex", path)
    tool.write("drop-index", path, "--tag", "byname")
    assert files(tmp_path) == before
