"""Format detection of a folder opened without DBFFormat: tables whose header byte is the dBase III
one but which are dBase IV (float fields, a production .mdx) or FoxPro 2 (a .cdx) are read in their
own format, so their indexes are searched and kept current by changes made through SQL."""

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
