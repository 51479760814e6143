"""Messages as a user reads them: one line, the file named in words, the format named as the
DBFFormat key spells it, the key and the values it takes for a refused connection value."""

import os
import sqlite3
import struct

import pytest

import travo
from dbfbytes import Layout, build_table

FORMATS = ["dBaseIII", "dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "HiPerSix",
           "Codebase", "Clipper"]


def cursor(folder, **keys):
    return travo.connect(Database=str(folder), DisablePooling=True, **keys).cursor()


def message_of(action):
    with pytest.raises(travo.Error) as info:
        action()
    text = str(info.value)
    assert "\r" not in text and "\n" not in text, text
    return text


PICTURE_REFUSED = ('Type "PICTURE" of the field "{}" is not supported: a table with a picture '
                   "field (type P) cannot be read or written")


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIII"])
@pytest.mark.parametrize("sql, field", [
    ("CREATE TABLE t (x PICTURE)", "x"),
    ("CREATE TABLE t (x PICTURE(10))", "x"),
    ("CREATE TABLE t (id CHAR(4), Photo picture)", "Photo"),
    ("ALTER TABLE kept ADD COLUMN y PICTURE", "y"),
])
def test_the_picture_type_is_refused_when_a_table_is_made(tmp_path, fmt, sql, field):
    cur = cursor(tmp_path, DBFFormat=fmt)
    cur.execute("CREATE TABLE kept (a CHAR(3))")
    before = sorted(os.listdir(tmp_path))
    assert message_of(lambda: cur.execute(sql)) == PICTURE_REFUSED.format(field)
    assert sorted(os.listdir(tmp_path)) == before


def test_a_table_with_a_picture_field_is_refused_naming_the_field_and_the_file(tmp_path):
    path = tmp_path / "pic.dbf"
    path.write_bytes(build_table(Layout(0x30, backlink=263),
                                 [("ID", "C", 3, 0), ("PHOTO", "P", 4, 0)],
                                 [[b"abc", b"\0\0\0\0"]]))
    expected = (f'Field "PHOTO" is a picture field (type P), which is not supported, in file '
                f"{path}")
    cur = cursor(tmp_path, IgnoreBrokenTables=True)
    assert message_of(lambda: cur.execute("SELECT * FROM pic")) == expected
    assert expected in message_of(lambda: cursor(tmp_path))


# A type each format has no field for; the message names the format the connection asked for
# (a dBase IV table runs as dBase V, a Codebase one as FoxPro 2).
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_type_the_format_lacks_is_refused_naming_the_format_as_the_key_spells_it(tmp_path, fmt):
    sql, letter = ("CREATE TABLE t (x TIMESTAMP)", "@") if fmt == "VisualFoxPro" else \
        ("CREATE TABLE t (x VARCHAR(5))", "V")
    cur = cursor(tmp_path, DBFFormat=fmt)
    assert message_of(lambda: cur.execute(sql)) == (
        f'Type "{letter}" of the field "x" is not allowed for a table of type {fmt} in file '
        f"{tmp_path / 't.dbf'}")


def test_damaged_values_and_memo_files_name_the_file(tmp_path):
    bad = tmp_path / "bad.dbf"
    bad.write_bytes(build_table(Layout(0x03), [("D", "D", 8, 0)], [[b"2024ab01"]]))
    cur = cursor(tmp_path)
    assert message_of(lambda: cur.execute("SELECT * FROM bad").fetchall()) == (
        f'Invalid data for the field "D" in file {bad}')
    os.remove(bad)
    (tmp_path / "m.dbf").write_bytes(
        build_table(Layout(0x83), [("M", "M", 10, 0)], [[b"         1"]]))
    (tmp_path / "m.dbt").write_bytes(b"\x01\x00")
    text = message_of(lambda: cursor(tmp_path).execute("SELECT * FROM m").fetchall())
    assert f"Error opening memo file {tmp_path / 'm.dbt'}." in text


@pytest.mark.parametrize("args, keys, expected", [
    (("/data/shop",), {},
     "Connection parameter name is unknown: /data/shop (pass the folder as Database=...)"),
    (("shop.dbf",), {},
     "Connection parameter name is unknown: shop.dbf (pass the folder as Database=...)"),
    # A misspelt key beside the folder gets no hint: the folder is there.
    ((), {"Database": "/tmp", "NoSuchKey": 1}, "Connection parameter name is unknown: NoSuchKey"),
])
def test_an_unknown_key_names_itself_and_a_bare_folder_is_told_where_it_goes(args, keys,
                                                                            expected):
    assert message_of(lambda: travo.connect(*args, **keys)) == expected


@pytest.mark.parametrize("key", ["AllFieldsAsNullable", "IgnoreDataErrors", "UseFileCodepage"])
@pytest.mark.parametrize("value", [2, -1, "2", "yes", "on", 0.5, "1.0"])
def test_a_boolean_key_refuses_other_values_naming_the_values_it_takes(tmp_path, key, value):
    assert message_of(lambda: travo.connect(Database=str(tmp_path), **{key: value})) == (
        f"Invalid connection parameter or value: {key}={value}. "
        f'"{value}" is not a value of {key}, which takes True, False, 1, 0.')


@pytest.mark.parametrize("value, nullable", [
    (True, True), (False, False), (1, True), (0, False), ("True", True), ("false", False),
    ("1", True), ("0", False),
])
def test_a_boolean_key_takes_its_documented_values(tmp_path, value, nullable):
    # A Visual FoxPro character field without a null flag is nullable only by the key.
    cur = cursor(tmp_path, DBFFormat="VisualFoxPro", AllFieldsAsNullable=value)
    cur.execute("CREATE TABLE t (c CHAR(3) NOT NULL)")
    cur.execute("SELECT c FROM t")
    assert bool(cur.description[0][6]) is nullable


def test_a_negative_statement_cache_size_keeps_none_as_in_sqlite3(tmp_path):
    sqlite3.connect(":memory:", cached_statements=-1).close()
    cur = cursor(tmp_path, DBFFormat="dBaseIII")
    cur.execute("CREATE TABLE t (n NUMERIC(5))")
    conn = travo.connect(Database=str(tmp_path), DisablePooling=True, cached_statements=-1)
    for n in range(3):
        c = conn.cursor()
        c.execute("INSERT INTO t VALUES (?)", (n,))
        c.execute("SELECT count(*) FROM t")
        assert c.fetchall() == [(n + 1,)]
    conn.close()


def test_a_memo_write_that_would_pass_2_gib_is_refused_naming_the_file(tmp_path):
    cur = cursor(tmp_path, DBFFormat="dBaseIV")
    cur.execute("CREATE TABLE t (id NUMERIC(9), m MEMO)")
    cur.execute("INSERT INTO t VALUES (1, 'first')")
    cur.connection.close()
    memo = tmp_path / "t.dbt"
    with open(memo, "r+b") as f:
        block_size = struct.unpack("<H", f.read(22)[20:22])[0]
        assert block_size == 1024
        # Sparse: the file ends two blocks short of 2 GiB, its header's next block there.
        blocks = 2 ** 31 // block_size - 2
        f.truncate(blocks * block_size)
        f.seek(0)
        f.write(struct.pack("<I", blocks))
    cur = cursor(tmp_path, DBFFormat="dBaseIV")
    cur.execute("INSERT INTO t VALUES (2, 'the last block')")
    assert os.path.getsize(memo) == 2 ** 31 - block_size
    assert message_of(lambda: cur.execute("INSERT INTO t VALUES (3, 'one too many')")) == (
        f"The memo file {memo} cannot grow beyond 2147483647 bytes")
    cur.execute("SELECT id, m FROM t")
    assert cur.fetchall() == [(1, "first"), (2, "the last block")]
    assert os.path.getsize(memo) == 2 ** 31 - block_size
