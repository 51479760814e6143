"""A connection keeps the prepared statements its cursors leave (cached_statements of connect(),
128 by default, 0 for none) and hands them to any of its cursors that runs the same text again.
Answers, descriptions and effects are those of a statement prepared afresh: a statement an open
cursor still reads from is never shared, and schema changes by this or another connection, the
end of a transaction and type-cast changes are followed as for a cursor running its own statement
again."""

import sqlite3

import pytest

import travo
from test_connection_sharing import in_process, in_thread
from test_idle_files import aged

ROWS = [(i, f"n{i}", i * 1.5) for i in range(1, 9)]
SELECT = "SELECT id, name, v FROM t WHERE id >= ? ORDER BY id"


def described(cur):
    return [tuple(d[i] for i in range(7)) for d in cur.description]


def kinds(rows):
    # travo answers blobs as its binary type, a bytes of its own
    return [bytes if isinstance(x, travo.binary) else type(x) for r in rows for x in r]


FORMAT = {"DBFFormat": "VisualFoxPro"}


def connect(folder, **keys):
    return travo.connect(Database=folder, DisablePooling=True, **FORMAT, **keys)


def make_table(folder, rows=ROWS):
    conn = travo.connect(Database=folder, DBFFormat="VisualFoxPro", DisablePooling=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9, 0), name CHAR(10), v DOUBLE)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()


def model(rows=ROWS):
    """The same table in sqlite3: the answers travo must give."""
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER, name TEXT, v REAL)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    return db


def answer(conn, sql, params=()):
    """The rows of the statement on a sqlite3 connection, a travo cursor, or a new cursor of a
    travo connection."""
    if isinstance(conn, sqlite3.Connection):
        cur = conn.execute(sql, params)
    else:
        cur = conn if hasattr(conn, "fetchall") else conn.cursor()
        cur.execute(sql, params)
    return [tuple(bytes(x) if isinstance(x, travo.binary) else x for x in r) for r in cur.fetchall()]


@pytest.fixture
def folder(tmp_path):
    make_table(str(tmp_path))
    return str(tmp_path)


@pytest.mark.parametrize("value, error", [("a", TypeError), (1.5, TypeError), (None, TypeError),
                                          (2 ** 31, OverflowError), (2 ** 70, OverflowError)])
def test_cached_statements_refuses_what_is_no_size(folder, value, error):
    with pytest.raises(error):
        connect(folder, cached_statements=value)


@pytest.mark.parametrize("size", [-1, 0, 1, 2, 128])
def test_cursors_taking_turns_at_statements_answer_as_a_fresh_preparation(folder, size):
    conn = connect(folder, cached_statements=size)
    db = model()
    lookups = [(SELECT, (3,)), ("SELECT name FROM t WHERE id = ?", (5,)),
               ("SELECT count(*), sum(v) FROM t", ()), (SELECT, (7,)),
               ("SELECT name FROM t WHERE id = ?", (2,))]
    reference = connect(folder, cached_statements=0)
    alternating = conn.cursor()
    for turn in range(3):
        for sql, params in lookups:
            # A new cursor per lookup, and one cursor alternating between the texts.
            for cur in (conn.cursor(), alternating):
                got = answer(cur, sql, params)
                assert got == answer(db, sql, params), (size, sql, params)
            cur = conn.cursor()
            cur.execute(sql, params)
            fresh = reference.cursor()
            fresh.execute(sql, params)
            assert described(cur) == described(fresh)
            assert kinds(cur.fetchall()) == kinds(fresh.fetchall())
    conn.close()
    reference.close()


def test_two_cursors_running_one_text_each_read_their_own_rows(folder):
    conn = connect(folder)
    db = model()
    first, second = conn.cursor(), conn.cursor()
    first.execute(SELECT, (2,))
    assert first.fetchone() == answer(db, SELECT, (2,))[0]
    # The same text again while the first still has rows to give.
    second.execute(SELECT, (6,))
    assert second.fetchone() == answer(db, SELECT, (6,))[0]
    assert [tuple(r) for r in first.fetchall()] == answer(db, SELECT, (2,))[1:]
    # A third takes the statement the second left once the second moved on.
    second.execute("SELECT 1")
    third = conn.cursor()
    third.execute(SELECT, (7,))
    first.execute(SELECT, (8,))
    assert [tuple(r) for r in third.fetchall()] == answer(db, SELECT, (7,))
    assert [tuple(r) for r in first.fetchall()] == answer(db, SELECT, (8,))
    conn.close()


CHANGES = {
    "dropped": ["DROP TABLE t", "CREATE TABLE t (id NUMERIC(9, 0), name CHAR(4))",
                "INSERT INTO t VALUES (3, 'x')"],
    "added column": ["ALTER TABLE t ADD COLUMN w CHAR(5)", "UPDATE t SET w = 'y'"],
    "recreated": ["DROP TABLE t", "CREATE TABLE t (id NUMERIC(9, 0), name CHAR(10), v DOUBLE)",
                  "INSERT INTO t VALUES (4, 'z', 2.5)"],
}


def outcome(conn, sql, params):
    """What a new cursor of the connection gives for the statement: its description and rows, or
    its error."""
    cur = conn.cursor()
    try:
        cur.execute(sql, params)
    except travo.Error as e:
        return type(e).__name__, str(e)
    return described(cur), [tuple(r) for r in cur.fetchall()]


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("by", ["this", "thread", "process"])
def test_a_cached_statement_follows_the_schema(tmp_path, change, by):
    folder = str(tmp_path)
    make_table(folder)
    sql = "SELECT * FROM t WHERE id >= ? ORDER BY id"
    # The connection that caches, and one that prepares every statement afresh, alike.
    conn = connect(folder)
    reference = connect(folder, cached_statements=0)
    for c in (conn, reference):
        cur = c.cursor()
        cur.execute(sql, (3,))
        cur.fetchall()
        cur.close()  # its statement waits in the cache
    if by == "this":
        other = conn.cursor()
        for statement in CHANGES[change]:
            other.execute(statement)
        other.close()
    else:
        aged(folder)
        result = (in_thread if by == "thread" else in_process)(folder, CHANGES[change], FORMAT)
        assert "error" not in result, result
    if by == "this":
        # The reference met a change by another connection: a connection opened now answers.
        reference.close()
        reference = connect(folder, cached_statements=0)
    for _ in range(2):
        assert outcome(conn, sql, (3,)) == outcome(reference, sql, (3,))
    conn.close()
    reference.close()


def test_an_idle_cached_statement_keeps_nobody_out(folder):
    aged(folder)
    conn = connect(folder)
    conn.cursor().execute(SELECT, (1,)).fetchall()
    assert in_process(folder, ["DELETE FROM t WHERE id < 4", "PACK t"]) == {"rows": []}
    assert answer(conn, SELECT, (1,)) == answer(model(ROWS[3:]), SELECT, (1,))
    conn.close()


def test_executemany_through_cached_statements(folder):
    conn = connect(folder)
    db = model()
    insert = "INSERT INTO t VALUES (?, ?, ?)"
    batches = [[(20, "a", 1.0), (21, "b", 2.0)], [(22, "c", 3.0)], [(23, "d", 4.0), (24, "e", 5.0)]]
    for batch in batches:
        cur = conn.cursor()
        cur.executemany(insert, batch)
        assert cur.rowcount == len(batch)
        db.executemany(insert, batch)
        conn.cursor().execute(SELECT, (0,)).fetchall()
    assert answer(conn, SELECT, (0,)) == answer(db, SELECT, (0,))
    conn.close()


def test_parameters_of_other_types_between_uses(folder):
    conn = connect(folder)
    db = sqlite3.connect(":memory:")
    for sql in ["SELECT ?", "SELECT ? || 'x', typeof(?)"]:
        for value in [1, "text", 2.5, b"\x00\x01", None, 2 ** 40]:
            params = (value,) * sql.count("?")
            got = answer(conn, sql, params)
            expected = answer(db, sql, params)
            assert got == expected and kinds(got) == kinds(expected), (sql, value)
    conn.close()


def test_a_statement_that_failed_midway_runs_right_again(folder):
    conn = connect(folder)
    db = model()
    insert = "INSERT INTO t VALUES (?, ?, ?)"
    with pytest.raises(travo.Error):
        conn.cursor().executemany(insert, [(30, "a", 1.0), (31, object(), 2.0)])
    with pytest.raises(travo.Error):
        conn.cursor().execute(SELECT, (object(),))
    conn.cursor().executemany(insert, [(32, "b", 3.0), (33, "c", 4.0)])
    db.executemany(insert, [(32, "b", 3.0), (33, "c", 4.0)])
    assert answer(conn, SELECT, (0,)) == answer(db, SELECT, (0,))
    conn.close()


def test_type_casts_and_transactions_between_uses(folder):
    conn = connect(folder, Autocommit=False)
    sql = "SELECT id, name FROM t WHERE id = ?"
    steps = [
        # (what runs before the lookup, the row the lookup gives)
        (lambda c: None, (2, "n2")),
        # a cursor's own rule shapes only that cursor's statement
        (lambda c: c.addtypecast("ID", str), ("2", "n2")),
        (lambda c: None, (2, "n2")),
        # the connection's rules reach every cursor's statement, then go
        (lambda c: conn.addtypecast("ID", str), ("2", "n2")),
        (lambda c: conn.cleartypecast(), (2, "n2")),
        (lambda c: c.execute("UPDATE t SET name = 'u' WHERE id = 2"), (2, "u")),
        (lambda c: conn.rollback(), (2, "n2")),
        (lambda c: c.execute("UPDATE t SET name = 'c' WHERE id = 2"), (2, "c")),
        (lambda c: conn.commit(), (2, "c")),
    ]
    for step, expected in steps:
        cur = conn.cursor()
        step(cur)
        assert tuple(cur.execute(sql, (2,)).fetchone()) == expected
        cur.close()
    conn.close()
