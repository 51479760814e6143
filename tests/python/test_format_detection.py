"""Format detection of a folder opened without DBFFormat: tables whose header byte is the dBase III
one but which are dBase IV (float fields, a production .mdx) or FoxPro 2 (a .cdx) are read in their
own format, so their indexes are searched and kept current by changes made through SQL; and every
table travo creates opens, reads and is written in its own format without one."""

import datetime
import struct

import pytest

import travo


@pytest.mark.parametrize("fmt, index_ext", [("dBaseIV", ".mdx"), ("FoxPro2", ".cdx")])
def test_indexed_tables_without_memo_keep_their_index(tmp_path, fmt, index_ext):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(6,0), name CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", [(i, f"n{i}") for i in range(200)])
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()
    # dBase IV and FoxPro 2 themselves write 0x03, dBase III's byte, for a table without memo
    # fields, and flag the production index in byte 28.
    data = bytearray((tmp_path / "t.dbf").read_bytes())
    assert data[28] & 0x01 and (tmp_path / ("t" + index_ext)).exists()
    data[0] = 0x03
    (tmp_path / "t.dbf").write_bytes(bytes(data))

    # Opened without a format: the change must reach the index.
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute("UPDATE t SET id = 5000 WHERE id = 7")
    cur.execute("INSERT INTO t VALUES (6000, 'new')")
    conn.close()

    # The index, searched with the format named, finds the changed and the new keys and no
    # longer the old one.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    for key, expected in ((5000, [("n7",)]), (6000, [("new",)]), (7, [])):
        cur.execute("SELECT name FROM t WHERE id = :k", {"k": key})
        assert cur.fetchall() == expected
    conn.close()


def test_a_float_field_makes_a_dbase_iv_table(tmp_path):
    # A dBase III header (no memo) with an F field, written byte by byte.
    fields = [(b"ID", b"N", 4, 0), (b"RATE", b"F", 8, 2)]
    header = struct.pack("<BBBBIHH20x", 0x03, 126, 1, 1, 1, 32 + 32 * len(fields) + 1, 13)
    for name, kind, length, dec in fields:
        header += struct.pack("<11sc4xBB14x", name, kind, length, dec)
    (tmp_path / "f.dbf").write_bytes(header + b"\r" + b"    1    2.50" + b"\x1a")
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute("SELECT id, rate FROM f")
    assert cur.fetchall() == [(1, 2.5)]
    conn.close()


# Every format travo creates, whether CREATE INDEX gives it a production index and whether its
# records can be deleted (Codebase records have no deletion byte).
CREATED_FORMATS = [("dBaseIII", False, True), ("dBaseIV", True, True), ("dBaseV", True, True),
                   ("dBaseVII", True, True), ("FoxPro2", True, True),
                   ("VisualFoxPro", True, True), ("HiPerSix", False, True),
                   ("Codebase", True, False), ("Clipper", False, True)]


@pytest.mark.parametrize("memo", [False, True], ids=["plain", "memo"])
@pytest.mark.parametrize("fmt, indexed, deletes", CREATED_FORMATS,
                         ids=[f[0] for f in CREATED_FORMATS])
def test_every_created_table_opens_without_a_format(tmp_path, fmt, indexed, deletes, memo):
    def row(id, name, born, ok, note):
        return (id, name, born, ok) + ((note,) if memo else ())

    ann = row(1, "ann", datetime.date(2001, 2, 3), True, "first note")
    bob = row(2, "bob", datetime.date(2004, 5, 6), False, "second note")
    cy = row(3, "cy", datetime.date(2007, 8, 9), True, "third note")
    bo = row(20, "bo", datetime.date(2004, 5, 6), False, "changed note")
    columns = "id NUMERIC(6,0), name CHAR(10), born DATE, ok LOGICAL"
    if memo:
        columns += ", note MEMO"
    marks = ", ".join(["?"] * len(ann))
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    if indexed:
        cur.execute("CREATE INDEX id ON t (id)")
    cur.executemany(f"INSERT INTO t VALUES ({marks})", [ann, bob])
    conn.close()

    # Opened without a format: read, then changed.
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute("SELECT * FROM t ORDER BY id")
    assert cur.fetchall() == [ann, bob]
    cur.execute(f"INSERT INTO t VALUES ({marks})", cy)
    cur.execute("UPDATE t SET id = 20, name = 'bo' WHERE id = 2")
    if memo:
        cur.execute("UPDATE t SET note = 'changed note' WHERE id = 20")
    if deletes:
        cur.execute("DELETE FROM t WHERE id = 1")
    conn.close()

    # Read again in the format it was created in: the changes were made in its layout, and an
    # index search finds the changed and the new keys, no longer the old ones.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT * FROM t ORDER BY id")
    kept = [] if deletes else [ann]
    assert cur.fetchall() == kept + [cy, bo]
    for key, expected in ((20, [bo]), (3, [cy]), (2, []), (1, kept)):
        cur.execute("SELECT * FROM t WHERE id = :k", {"k": key})
        assert cur.fetchall() == expected
    conn.close()


# dBase IV and V tables with the format's own binary, general and double fields (header byte
# 0x0B / 0x8B) open without a format, as every table travo writes does.
@pytest.mark.parametrize("fmt", ["dBaseIV", "dBaseV"])
@pytest.mark.parametrize("column, value", [
    ("b BINARY(10)", b"\x00\x01bin"),
    ("g GENERAL", b"general bytes"),
    ("d DOUBLE", 2.75),
])
def test_dbase_iv_and_v_fields_open_without_a_format(tmp_path, fmt, column, value):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t (id NUMERIC(4,0), {column})")
    cur.execute("INSERT INTO t VALUES (1, ?)", (value,))
    conn.close()
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    got = cur.execute("SELECT * FROM t").fetchall()
    assert [(r[0], bytes(r[1]) if isinstance(value, bytes) else r[1]) for r in got] == [(1, value)]
    conn.close()
