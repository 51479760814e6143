"""A scan of a Visual FoxPro table reads its memo and integer cells straight from the record:
NULL, empty, long, non-ASCII and binary values, and references the memo file does not hold, read
as the table's general reading gives them."""

import os
import sqlite3
import struct

import pytest

import travo

ROWS = [
    (1, "a", "x" * 200, b"\x00\x01\xff"),
    (None, "b", None, None),
    (3, "c", "", b""),
    (-2147483648, "d", "caf\u00e9 \u20ac", b"\x1a"),
    (2147483647, "e", "end", None),
]


def make_table(folder):
    c = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = c.cursor()
    cur.execute("CREATE TABLE m (ID INTEGER NULL, NAME CHAR(10), NOTE MEMO NULL, BIN BLOB NULL)")
    cur.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", ROWS)
    c.commit()
    c.close()


def plain(row):
    # Binary values come back as the module's binary objects: compared by their bytes.
    return tuple(bytes(v) if type(v).__name__ == "binary" else v for v in row)


def field_offset(path, name):
    data = open(path, "rb").read()
    header = struct.unpack("<H", data[8:10])[0]
    record = struct.unpack("<H", data[10:12])[0]
    at = 32
    while data[at] != 0x0D:
        if data[at:at + 11].rstrip(b"\0").decode() == name:
            return header, record, struct.unpack("<I", data[at + 12:at + 16])[0]
        at += 32
    raise KeyError(name)


def test_memo_and_integer_cells_read_as_sqlite_holds_the_same_rows(tmp_path):
    make_table(tmp_path)
    native = sqlite3.connect(":memory:")
    native.execute("CREATE TABLE m (ID INTEGER, NAME TEXT, NOTE TEXT, BIN BLOB)")
    native.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", ROWS)
    c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    for sql in ("SELECT * FROM m", "SELECT NOTE, ID, BIN FROM m WHERE NAME <> 'c'",
                "SELECT ID + 1, length(NOTE), typeof(NOTE), typeof(ID) FROM m"):
        ours = [plain(r) for r in c.cursor().execute(sql).fetchall()]
        theirs = native.execute(sql).fetchall()
        assert ours == theirs, sql
        assert [[type(v) for v in r] for r in ours] == [[type(v) for v in r] for r in theirs]
    c.close()


@pytest.mark.parametrize("block", [0x7FFFFF00, 0, -5])
def test_memo_references_the_file_does_not_hold(tmp_path, block):
    make_table(tmp_path)
    path = os.path.join(tmp_path, "m.dbf")
    header, record, offset = field_offset(path, "NOTE")
    with open(path, "r+b") as f:
        f.seek(header + 4 * record + offset)  # the fifth row's NOTE (offsets count the flag)
        f.write(struct.pack("<i", block))
    if block <= 0:
        # Block 0 or below is no value.
        c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
        assert c.cursor().execute("SELECT NOTE FROM m").fetchall()[4] == (None,)
        c.close()
        return
    c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    with pytest.raises(travo.DatabaseError):
        c.cursor().execute("SELECT * FROM m").fetchall()
    c.close()
    c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro", IgnoreDataErrors=True)
    rows = c.cursor().execute("SELECT ID, NOTE FROM m").fetchall()
    assert rows[:4] == [(1, "x" * 200), (None, None), (3, ""), (-2147483648, "caf\u00e9 \u20ac")]
    # The value the file does not hold reads as an empty memo.
    assert rows[4] == (2147483647, "")
    c.close()


def test_a_missing_memo_file_reads_as_null_where_the_options_allow(tmp_path):
    make_table(tmp_path)
    os.remove(os.path.join(tmp_path, "m.fpt"))
    c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro",
                      IgnoreMetadataErrors=True)
    rows = c.cursor().execute("SELECT ID, NOTE, BIN FROM m").fetchall()
    assert rows == [(r[0], None, None) for r in ROWS]
    c.close()


def test_memo_values_through_rules_scrolling_and_partial_fetches(tmp_path):
    # Fetched memos are held without an object each until one is needed: a type-cast rule
    # (converted from the value), scrolling back over fetched rows and reading them again.
    make_table(tmp_path)
    c = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = c.cursor()
    cur.addtypecast("NOTE", 3)
    assert cur.execute("SELECT NOTE FROM m").fetchall() == [
        (None if r[2] is None else r[2][:3],) for r in ROWS]
    cur = c.cursor()
    cur.addtypecast("BIN", str)
    assert cur.execute("SELECT BIN FROM m WHERE ID <> 1 OR ID IS NULL").fetchall() == [
        (None if r[3] is None else r[3].decode(),) for r in ROWS if r[0] != 1]
    cur = c.cursor()
    cur.execute("SELECT ID, NOTE, BIN FROM m")
    first = plain(cur.fetchone())
    some = [plain(r) for r in cur.fetchmany(2)]
    cur.scroll(0, "absolute")
    again = [plain(r) for r in cur.fetchall()]
    expected = [(r[0], r[2], r[3]) for r in ROWS]
    assert [first] + some == expected[:3]
    assert again == expected
    c.close()
