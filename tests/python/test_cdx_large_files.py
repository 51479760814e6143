"""A compound index past 16 MiB and past 64 MiB. The tag directory's leaf holds the offset of each
tag's header where a tag's leaf holds record numbers: a tag made once the file is that large
has its header past 2**24 (2**26), and the directory's entries must widen to hold it. CREATE INDEX,
INSERT and REINDEX work there; searches through the new tag answer what a scan answers, and
Debian's XBase::Index reads the tag from the file."""

import os
import random

import pytest

import travo
from test_indexed_bulk_inserts import xbase_entries

MIB = 1 << 20


def loaded(folder, rows):
    """A Visual FoxPro table of `rows` rows (ids shuffled, a random 240-character text each) with
    a tag on the text, whose keys barely compress: the .cdx grows by about 512 bytes a row."""
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER NOT NULL, w CHAR(240) NOT NULL)")
    rng = random.Random(rows)
    ids = list(range(rows))
    rng.shuffle(ids)
    data = [(i, rng.randbytes(120).hex()) for i in ids]
    cur.executemany("INSERT INTO t VALUES (?, ?)", data)
    conn.commit()
    cur.execute("CREATE INDEX w ON t (w)")
    return conn, data


def assert_searches_equal_a_scan(cur, data):
    probes = [data[0][0], data[len(data) // 2][0], data[-1][0], -1, len(data) + 5]
    for column, test, args in (("id", "= ?", probes[:1]), ("id", "= ?", probes[2:3]),
                               ("id", "IN (?, ?, ?, ?, ?)", probes),
                               ("id", "BETWEEN ? AND ?", [100, 130]),
                               ("id", ">= ?", [len(data) - 3]), ("w", "= ?", [data[1][1]])):
        cur.execute(f"SELECT id, w FROM t WHERE {column} {test} ORDER BY id", args)
        through = cur.fetchall()
        assert through, (column, test)
        cur.execute(f"SELECT id, w FROM t WHERE +{column} {test} ORDER BY +id", args)
        assert through == cur.fetchall(), (column, test)


def assert_read_by_xbase(path, data, more=()):
    """XBase::Index finds the ID tag through the directory and reads one entry per record, in
    the order of the ids."""
    ids = [i for i, _ in data] + [i for i, _ in more]
    entries = xbase_entries(path, "ID")
    assert [recno for recno, _ in entries] == [n + 1 for n in sorted(range(len(ids)),
                                                                     key=ids.__getitem__)]
    keys = [key for _, key in entries]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)


@pytest.mark.parametrize("rows,past", [(35_000, 16 * MIB), (140_000, 64 * MIB)])
def test_create_index_insert_and_reindex_past_the_size(tmp_path, rows, past):
    conn, data = loaded(tmp_path, rows)
    cur = conn.cursor()
    cdx = tmp_path / "t.cdx"
    assert os.path.getsize(cdx) > past

    cur.execute("CREATE INDEX id ON t (id)")
    assert_searches_equal_a_scan(cur, data)
    assert_read_by_xbase(cdx, data)

    more = [(rows + 1, "x" * 240), (-7, "y" * 240)]
    cur.executemany("INSERT INTO t VALUES (?, ?)", more)
    conn.commit()
    cur.execute("SELECT w FROM t WHERE id IN (?, ?)", (rows + 1, -7))
    assert sorted(r[0] for r in cur.fetchall()) == ["x" * 240, "y" * 240]

    cur.execute("REINDEX t")
    conn.close()
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    assert_searches_equal_a_scan(conn.cursor(), data + more)
    assert_read_by_xbase(cdx, data, more)
    conn.close()
