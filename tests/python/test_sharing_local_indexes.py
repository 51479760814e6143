"""A connection reading with `IndexOnReading` Local keeps the in-memory indexes it built between
statements only while nobody else changed the table: once another connection (as another
process would) inserted, updated, deleted or packed, its next query answers from the table as
it is now, neither missing rows nor reading records that are gone."""

import pytest

import travo
from dbfbytes import Layout, build_table

ROWS = list(range(1, 11))


def make_table(folder):
    records = [[f"{k:5d}".encode(), f"r{k:<4d}".encode()] for k in ROWS]
    (folder / "t.dbf").write_bytes(
        build_table(Layout(0x03), [("K", "N", 5, 0), ("NAME", "C", 5, 0)], records))


def connect(folder, **keys):
    return travo.connect(Database=str(folder), DisablePooling=True, **keys)


# (what the other connection does, the keys >= 5 afterwards)
CHANGES = [
    (["INSERT INTO t VALUES (50, 'new')"], [5, 6, 7, 8, 9, 10, 50]),
    (["UPDATE t SET k = 70 WHERE k = 7"], [5, 6, 8, 9, 10, 70]),
    (["UPDATE t SET k = 3 WHERE k = 6"], [5, 7, 8, 9, 10]),
    (["DELETE FROM t WHERE k <= 4", "PACK t"], [5, 6, 7, 8, 9, 10]),
    (["DELETE FROM t WHERE k <= 6", "PACK t", "INSERT INTO t VALUES (60, 'x')"],
     [7, 8, 9, 10, 60]),
]


@pytest.mark.parametrize("statements,expected", CHANGES)
def test_local_indexes_follow_changes_by_another_connection(tmp_path, statements, expected):
    make_table(tmp_path)
    reader = connect(tmp_path, IndexOnReading="Local")
    writer = connect(tmp_path, Autocommit=True)
    try:
        cur = reader.cursor()
        query = "SELECT k FROM t WHERE k >= 5 ORDER BY k"
        assert [int(r[0]) for r in cur.execute(query).fetchall()] == [5, 6, 7, 8, 9, 10]
        for sql in statements:
            writer.cursor().execute(sql)
        assert [int(r[0]) for r in cur.execute(query).fetchall()] == expected
        # A point search through the same index, and the statement prepared once more.
        cur.execute("SELECT k, name FROM t WHERE k = ?", (expected[-1],))
        assert [int(r[0]) for r in cur.fetchall()] == [expected[-1]]
    finally:
        writer.close()
        reader.close()


def test_local_indexes_are_kept_while_the_table_is_unchanged(tmp_path):
    make_table(tmp_path)
    reader = connect(tmp_path, IndexOnReading="Local")
    try:
        cur = reader.cursor()
        for _ in range(3):
            cur.execute("SELECT k FROM t WHERE k BETWEEN 3 AND 4 ORDER BY k")
            assert [int(r[0]) for r in cur.fetchall()] == [3, 4]
        # The connection's own changes keep its indexes in step as before.
        cur.execute("INSERT INTO t VALUES (4, 'own')")
        reader.commit()
        cur.execute("SELECT k FROM t WHERE k BETWEEN 3 AND 4 ORDER BY k")
        assert [int(r[0]) for r in cur.fetchall()] == [3, 4, 4]
    finally:
        reader.close()
