"""Many rows inserted by one statement into a table with .cdx tags: the keys of a statement may
go into a tag together when it ends, so every read through the tag inside the statement or its
transaction must see them, a refused or failed row must leave the tags agreeing with the
records, and the tag must end as key-by-key inserts leave it: the same (key, record number)
entries in the same order, as read by travo, by Debian's XBase::Index and against sqlite3."""

import random
import sqlite3

import dbfread
import pytest

import travo
from xbase_reader import xbase_entries

COLUMNS = "id INTEGER, name CHAR(20)"


def make_table(folder, unique_id=False):
    """A NAME tag, and a tag on ID: one that refuses an ID taken (the primary key's) or not."""
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    if unique_id:
        cur.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name CHAR(20))")
    else:
        cur.execute(f"CREATE TABLE t ({COLUMNS})")
        cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX name ON t (name)")
    conn.close()


def rows_of(n, seed, distinct):
    """n rows, ids 0..n-1 shuffled; names shuffled too, `distinct` of them (repeats when fewer)."""
    ids = list(range(n))
    random.Random(seed).shuffle(ids)
    return [(k, f"name {k * 7919 % distinct:08d}") for k in ids]


def assert_index_holds_the_records(folder, model):
    """The NAME tag holds exactly one entry per record, in (key, record number) order; travo's
    reads through both tags and dbfread's of the table agree with the sqlite3 model."""
    records = list(dbfread.DBF(str(folder / "t.dbf"), lowernames=True))
    want = sorted((r["name"].encode().rstrip(b" "), n + 1) for n, r in enumerate(records))
    # A nullable field's keys lead with the flag byte of a value that is not null.
    got = [(key.removeprefix(b"\x80").rstrip(b" \0"), recno)
           for recno, key in xbase_entries(folder / "t.cdx", "NAME")]
    assert got == want
    rows = model.execute("SELECT id, name FROM t").fetchall()
    assert sorted((int(r["id"]), r["name"]) for r in records) == sorted(rows)
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    for query in ("SELECT id FROM t WHERE id >= 0 ORDER BY id",
                  "SELECT name, id FROM t WHERE name >= 'name' ORDER BY name, id"):
        assert [tuple(int(v) if isinstance(v, float) else v for v in r)
                for r in cur.execute(query).fetchall()] == model.execute(query).fetchall()
    for key, name in rows[:: max(1, len(rows) // 20)]:
        cur.execute("SELECT id FROM t WHERE name = ? ORDER BY id", (name,))
        assert [int(r[0]) for r in cur.fetchall()] == [
            r[0] for r in model.execute("SELECT id FROM t WHERE name = ? ORDER BY id", (name,))]
    conn.close()


def loaded(folder, rows):
    """A connection to the folder whose table got `rows` by one statement, and a cursor."""
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    if rows:
        cur.executemany("INSERT INTO t VALUES (?, ?)", rows)
    return conn, cur


def by_name(cur):
    query = "SELECT name, id FROM t WHERE name >= 'name' ORDER BY name, id"
    return [(n, int(i)) for n, i in cur.execute(query).fetchall()]


def model_of(rows=()):
    model = sqlite3.connect(":memory:", isolation_level=None)
    model.execute("CREATE TABLE t (id INTEGER, name TEXT)")
    model.executemany("INSERT INTO t VALUES (?, ?)", rows)
    return model


# (rows already in the table, rows the statement adds, distinct names): an empty tag filled by
# one statement (one leaf; several levels; many equal keys), and a tag that held keys before.
LOADS = [(0, 1, 1), (0, 40, 40), (0, 20000, 20000), (0, 5000, 37), (3000, 9000, 12000),
         (500, 4000, 60)]


@pytest.mark.parametrize("before, added, distinct", LOADS)
def test_one_statement_fills_the_tags_as_key_by_key_inserts_do(tmp_path, before, added,
                                                               distinct):
    make_table(tmp_path)
    rows = rows_of(before + added, 7, distinct)
    conn, cur = loaded(tmp_path, rows[:before])
    cur.executemany("INSERT INTO t VALUES (?, ?)", rows[before:])
    conn.close()
    assert_index_holds_the_records(tmp_path, model_of(rows))


# Each row is inserted only when no earlier row has its name: every row after the first asks
# the NAME tag inside the statement for the keys the rows before it put in.
INSERT_NEW_NAME = "INSERT INTO t SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM t WHERE name = ?)"


@pytest.mark.parametrize("before", [0, 2000])
@pytest.mark.parametrize("autocommit", [True, False])
def test_reads_through_the_tag_inside_the_statement_see_its_keys(tmp_path, before, autocommit):
    make_table(tmp_path)
    rows = rows_of(before + 3000, 13, before + 700)
    params = [(k, name, name) for k, name in rows[before:]]
    model = model_of(rows[:before])
    conn, cur = loaded(tmp_path, rows[:before])
    conn.autocommit = autocommit
    cur.executemany(INSERT_NEW_NAME, params)
    model.executemany(INSERT_NEW_NAME, params)
    # Inside the transaction (when there is one), through the tag, after the statement.
    assert by_name(cur) == by_name(model)
    conn.commit()
    conn.close()
    assert model.execute("SELECT COUNT(*) FROM t").fetchone()[0] < before + 3000
    assert_index_holds_the_records(tmp_path, model)


@pytest.mark.parametrize("before", [0, 1500])
@pytest.mark.parametrize("refused_at", [1, 1200])
def test_a_row_a_unique_tag_refuses_undoes_the_statement_with_its_keys(tmp_path, before,
                                                                      refused_at):
    # A unique ID tag and a NAME tag whose keys may wait: the row with an ID taken is refused,
    # and the NAME tag holds the keys of the records that stay, no more.
    make_table(tmp_path, unique_id=True)
    rows = rows_of(before + 2500, 17, 1800)
    added = rows[before:]
    added.insert(refused_at, (added[refused_at // 2][0], "name refused"))
    conn, cur = loaded(tmp_path, rows[:before])
    with pytest.raises(travo.Error, match="duplicate"):
        cur.executemany("INSERT INTO t VALUES (?, ?)", added)
    cur.execute("SELECT COUNT(*) FROM t WHERE name = 'name refused'")
    assert cur.fetchone()[0] == 0
    cur.execute("SELECT id, name FROM t")
    kept = [(int(a), b) for a, b in cur.fetchall()]
    conn.close()
    # The statement is undone whole, the keys it had put aside with it.
    assert sorted(kept) == sorted(rows[:before])
    assert_index_holds_the_records(tmp_path, model_of(kept))


@pytest.mark.parametrize("before", [0, 800])
def test_savepoints_and_a_failed_statement_between_batches(tmp_path, before):
    make_table(tmp_path, unique_id=True)
    rows = rows_of(before + 6000, 23, 4000)
    model = model_of(rows[:before])
    conn, cur = loaded(tmp_path, rows[:before])
    conn.autocommit = False
    model.execute("BEGIN")
    insert = "INSERT INTO t VALUES (?, ?)"
    for sql, params in [("SAVEPOINT a", None), (insert, rows[before:before + 2000]),
                        ("ROLLBACK TO a", None), (insert, rows[before + 2000:before + 3000]),
                        ("SAVEPOINT b", None), (insert, rows[before + 3000:before + 4500]),
                        ("DELETE FROM t WHERE id = ?",
                         [(k,) for k, _ in rows[before + 3000:before + 4500:3]]),
                        ("ROLLBACK TO b", None), (insert, rows[before + 4500:]),
                        ("RELEASE a", None)]:
        for db in (cur, model):
            if params is None:
                db.execute(sql)
            else:
                db.executemany(sql, params)
        assert by_name(cur) == by_name(model), sql
    # A statement that fails part-way (its last row takes an ID the table holds) is undone
    # inside the transaction, whatever keys it had put aside.
    failing = rows[before + 2000:before + 2001]
    with pytest.raises(travo.Error, match="duplicate"):
        cur.executemany(insert, [(100000 + i, f"name x{i:04d}") for i in range(1500)] + failing)
    assert by_name(cur) == by_name(model)
    conn.commit()
    model.execute("COMMIT")
    conn.close()
    assert_index_holds_the_records(tmp_path, model)
