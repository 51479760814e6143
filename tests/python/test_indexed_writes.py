"""Writes into tables with production index tags: a statement keeps the index pages it changes
and writes each of them once when it ends, after its records and before its count; inside a
transaction the connection reads its own changes through the tags, a rollback gives the index
file back byte for byte, and a full disk while the pages are written refuses the statement and
undoes it."""

import hashlib
import json
import random
import sqlite3
import subprocess
import sys

import dbfread
import pytest

import travo
from conftest import build_dir

FORMATS = [("VisualFoxPro", "cdx", "id INTEGER, name CHAR(30)"),
           ("dBaseIV", "mdx", "id NUMERIC(9,0), name CHAR(30)")]


def make_table(folder, fmt, columns, tags=("id", "name")):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    for tag in tags:
        cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
    conn.close()


def shuffled_rows(n, seed):
    keys = list(range(n))
    random.Random(seed).shuffle(keys)
    return [(k, f"name {k * 7919 % 100003:06d}") for k in keys]


def write_calls():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("syscw:")).split()[1])


def assert_tags_agree(folder, fmt, rows):
    """Every tag's order and point lookups against the rows, and dbfread against them too."""
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT id FROM t WHERE id >= 0 ORDER BY id")
    assert [int(r[0]) for r in cur.fetchall()] == sorted(r[0] for r in rows)
    cur.execute("SELECT name FROM t WHERE name >= 'name' ORDER BY name")
    assert [r[0] for r in cur.fetchall()] == sorted(r[1] for r in rows)
    for key, name in rows[:: max(1, len(rows) // 25)]:
        cur.execute("SELECT id, name FROM t WHERE id = ?", (key,))
        assert [(int(a), b) for a, b in cur.fetchall()] == [(key, name)]
        cur.execute("SELECT id FROM t WHERE name = ?", (name,))
        assert [int(r[0]) for r in cur.fetchall()] == [key]
    conn.close()
    table = dbfread.DBF(str(folder / "t.dbf"), lowernames=True)
    assert sorted((int(r["id"]), r["name"]) for r in table) == sorted(rows)


@pytest.mark.parametrize("fmt, ext, columns", FORMATS)
def test_a_statement_writes_its_records_and_index_pages_once(tmp_path, fmt, ext, columns):
    make_table(tmp_path, fmt, columns)
    first, more = shuffled_rows(3000, 5)[:600], shuffled_rows(3000, 5)[600:]
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.executemany("INSERT INTO t VALUES (?, ?)", first)
    before = write_calls()
    cur.executemany("INSERT INTO t VALUES (?, ?)", more)
    writes = write_calls() - before
    conn.close()
    # Two tags, random keys: a write per record and per changed page would be three a row.
    assert writes < len(more) // 2, writes
    assert_tags_agree(tmp_path, fmt, first + more)


@pytest.mark.parametrize("fmt, ext, columns", FORMATS)
@pytest.mark.parametrize("end", ["rollback", "commit"])
def test_a_transaction_reads_its_own_index_changes(tmp_path, fmt, ext, columns, end):
    make_table(tmp_path, fmt, columns)
    rows = shuffled_rows(400, 11)
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?)", rows[:200])
    conn.close()
    index_before = (tmp_path / f"t.{ext}").read_bytes()

    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (id INTEGER, name TEXT)")
    model.executemany("INSERT INTO t VALUES (?, ?)", rows[:200])
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.autocommit = False
    cur = conn.cursor()
    steps = [
        ("INSERT INTO t VALUES (?, ?)", rows[200:]),
        ("UPDATE t SET name = 'renamed ' || name WHERE id = ?", [(k,) for k, _ in rows[::7]]),
        ("UPDATE t SET id = id + 100000 WHERE id = ?", [(k,) for k, _ in rows[3::11]]),
        ("DELETE FROM t WHERE id = ?", [(k,) for k, _ in rows[5::13]]),
    ]
    queries = [
        ("SELECT id FROM t WHERE id >= 0 ORDER BY id", ()),
        ("SELECT name FROM t WHERE name >= 'name' ORDER BY name", ()),
        ("SELECT id, name FROM t WHERE id = ?", (rows[250][0],)),
        ("SELECT id, name FROM t WHERE id = ?", (rows[3][0] + 100000,)),
        ("SELECT id FROM t WHERE name = ?", ("renamed " + rows[7][1],)),
    ]
    for sql, params in steps:
        cur.executemany(sql, params)
        model.executemany(sql, params)
        for query, args in queries:
            got = [tuple(int(v) if isinstance(v, float) else v for v in r)
                   for r in cur.execute(query, args).fetchall()]
            assert got == model.execute(query, args).fetchall(), (sql, query)
    if end == "rollback":
        conn.rollback()
        conn.close()
        assert (tmp_path / f"t.{ext}").read_bytes() == index_before
        assert_tags_agree(tmp_path, fmt, rows[:200])
    else:
        conn.commit()
        conn.close()
        assert_tags_agree(tmp_path, fmt, model.execute("SELECT id, name FROM t").fetchall())


# A writer whose index file hits the size limit while a statement's index pages are written at its
# end: keys inserted in descending order leave the pages half full, so that the index outgrows
# the records.
FULL_INDEX_WRITER = r"""
import json, resource, signal, sys
sys.path.insert(0, sys.argv[1])
import travo
folder, fmt, limit = sys.argv[2], sys.argv[3], int(sys.argv[4])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
conn = travo.connect(Database=folder, DBFFormat=fmt)
cur = conn.cursor()
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
import hashlib
names = sorted((hashlib.sha256(b"%d" % i).hexdigest()[:60] for i in range(1400)), reverse=True)
row = lambda i: (i, names[i])
cur.executemany("INSERT INTO t VALUES (?, ?)", map(row, range(20)))
error = None
try:
    cur.executemany("INSERT INTO t VALUES (?, ?)", map(row, range(20, 1400)))
except travo.Error as e:
    error = [type(e).__name__, str(e)]
result = {"error": error}
for step in ("rollback", "close"):
    try:
        getattr(conn, step)()
        result[step] = None
    except Exception as e:
        result[step] = [type(e).__name__, str(e)]
print(json.dumps(result))
"""


@pytest.mark.parametrize("fmt, ext, columns", [
    ("VisualFoxPro", "cdx", "id INTEGER, name CHAR(60)"),
    ("dBaseIV", "mdx", "id NUMERIC(9,0), name CHAR(60)")])
def test_a_full_disk_while_the_index_pages_are_written_refuses_the_statement(
        tmp_path, fmt, ext, columns):
    make_table(tmp_path, fmt, columns, tags=("name",))
    limit = 1400 * 70 + 4096  # room for every record, not for the index
    proc = subprocess.run([sys.executable, "-c", FULL_INDEX_WRITER, str(build_dir()),
                           str(tmp_path), fmt, str(limit)], capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    result = json.loads(proc.stdout)
    kind, message = result["error"]
    assert kind == "OperationalError"
    assert f"t.{ext}" in message or "write" in message.lower(), message
    assert result["rollback"] is None and result["close"] is None
    assert (tmp_path / "t.dbf").stat().st_size < limit
    names = sorted((hashlib.sha256(b"%d" % i).hexdigest()[:60] for i in range(1400)),
                   reverse=True)
    kept = [(i, names[i]) for i in range(20)]
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT name FROM t WHERE name >= '0' ORDER BY name")
    assert [r[0] for r in cur.fetchall()] == sorted(r[1] for r in kept)
    cur.execute("SELECT id FROM t WHERE name = ?", (kept[5][1],))
    assert [int(r[0]) for r in cur.fetchall()] == [5]
    cur.execute("INSERT INTO t VALUES (?, ?)", (20, "again"))
    conn.close()
    table = dbfread.DBF(str(tmp_path / "t.dbf"), lowernames=True)
    assert [int(r["id"]) for r in table] == list(range(21))


@pytest.mark.parametrize("fmt, ext, columns", FORMATS)
def test_a_tag_dropped_after_held_pages_leaves_the_others_growing(tmp_path, fmt, ext, columns):
    # The index file shrinks when a tag goes; pages then added go where the file ends now.
    make_table(tmp_path, fmt, columns)
    rows = shuffled_rows(3000, 3)
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.executemany("INSERT INTO t VALUES (?, ?)", rows[:2000])
    cur.execute("DROP INDEX name ON t")
    cur.executemany("INSERT INTO t VALUES (?, ?)", rows[2000:])
    conn.close()
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT id FROM t WHERE id >= 0 ORDER BY id")
    assert [int(r[0]) for r in cur.fetchall()] == sorted(r[0] for r in rows)
    conn.close()


@pytest.mark.parametrize("fmt, ext, columns", FORMATS)
def test_savepoints_between_batches_that_fill_the_same_leaves(tmp_path, fmt, ext, columns):
    # Each batch puts keys into leaves the earlier ones filled (splitting many), takes some out
    # and renames others; ROLLBACK TO gives the leaves back as they were at the savepoint, and
    # the next batch goes on from there.
    make_table(tmp_path, fmt, columns)
    rows = shuffled_rows(6000, 29)
    model = sqlite3.connect(":memory:", isolation_level=None)
    model.execute("CREATE TABLE t (id INTEGER, name TEXT)")
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.autocommit = False
    cur = conn.cursor()
    steps = [
        ("INSERT INTO t VALUES (?, ?)", rows[:2000]),
        ("SAVEPOINT a", None),
        ("INSERT INTO t VALUES (?, ?)", rows[2000:4000]),
        ("DELETE FROM t WHERE id = ?", [(k,) for k, _ in rows[1::5]]),
        ("ROLLBACK TO a", None),
        ("INSERT INTO t VALUES (?, ?)", rows[4000:5000]),
        ("SAVEPOINT b", None),
        ("UPDATE t SET name = name || 'x' WHERE id = ?", [(k,) for k, _ in rows[::9]]),
        ("INSERT INTO t VALUES (?, ?)", rows[5000:]),
        ("ROLLBACK TO b", None),
        ("DELETE FROM t WHERE id = ?", [(k,) for k, _ in rows[2::7]]),
        ("INSERT INTO t VALUES (?, ?)", rows[5000:5500]),
        ("RELEASE a", None),
    ]
    query = "SELECT id, name FROM t WHERE name >= 'name' ORDER BY name, id"
    for sql, params in steps:
        if params is None:
            cur.execute(sql)
            model.execute(sql)
        else:
            cur.executemany(sql, params)
            model.executemany(sql, params)
        got = [(int(a), b) for a, b in cur.execute(query).fetchall()]
        assert got == model.execute(query).fetchall(), sql
    conn.commit()
    conn.close()
    assert_tags_agree(tmp_path, fmt, model.execute("SELECT id, name FROM t").fetchall())



@pytest.mark.parametrize("count, refused, then", [
    # One leaf: the refused statement puts keys in at its end, the next one puts a key after them.
    (40, "UPDATE t SET name = CASE WHEN id = 30 THEN 'pn 3' ELSE 'p' || name END",
     ["UPDATE t SET name = 'q' WHERE id = 35", "UPDATE t SET name = 'r' WHERE id = 36"]),
    # Many leaves, split as the keys fill them.
    (3000, "UPDATE t SET name = CASE WHEN id = 2397 THEN 'n 1' ELSE 'p' || name END"
           " WHERE id % 3 = 0",
     ["UPDATE t SET name = 'q' || name WHERE id % 3 = 0 AND id < 2000",
      "UPDATE t SET name = 'r' || name WHERE id % 5 = 1"]),
])
def test_a_statement_refused_part_way_leaves_nothing_the_next_one_builds_on(
        tmp_path, count, refused, then):
    # The refused statement puts keys into leaves of the unique tag one after the other until
    # the tag refuses a row: the leaves go back to what the file holds. The statements after it
    # must find them as they are, not as the refused statement left them: the index comes out
    # byte for byte as where the refused statement never ran.
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (id INTEGER, name TEXT)")
    model.executemany("INSERT INTO t VALUES (?, ?)", [(k, f"n {k}") for k in range(count)])
    folders = [tmp_path / "refused", tmp_path / "clean"]
    for folder in folders:
        folder.mkdir()
        conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (id INTEGER, name CHAR(30) UNIQUE)")
        cur.executemany("INSERT INTO t VALUES (?, ?)", model.execute("SELECT * FROM t"))
        conn.commit()
        if folder.name == "refused":
            with pytest.raises(travo.IntegrityError):
                cur.execute(refused)
            conn.commit()
        for sql in then:
            cur.execute(sql)
        conn.commit()
        conn.close()
    for sql in then:
        model.execute(sql)
    assert (folders[0] / "t.cdx").read_bytes() == (folders[1] / "t.cdx").read_bytes()
    conn = travo.connect(Database=str(folders[0]), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    query = "SELECT name, id FROM t WHERE name >= '' ORDER BY name, id"
    assert [(a, int(b)) for a, b in cur.execute(query).fetchall()] == \
        model.execute(query).fetchall()
    for (name,) in model.execute("SELECT DISTINCT name FROM t WHERE id % 7 = 1 OR id > 30"):
        cur.execute("SELECT id FROM t WHERE name = ?", (name,))
        assert sorted(int(r[0]) for r in cur.fetchall()) == \
            [k for (k,) in model.execute("SELECT id FROM t WHERE name = ? ORDER BY id", (name,))]
    conn.close()
