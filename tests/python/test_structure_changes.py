"""A connection follows a change of a table's structure made elsewhere (another connection,
another process): its next statement on the table answers with the columns the file has now,
as a fresh connection does, instead of failing for as long as it stays open."""

import contextlib
import os
import subprocess
import sys
import textwrap

import pytest

import conftest  # noqa: F401  (puts the module under test first on the path)
import travo

FORMATS = ["dBaseIV", "VisualFoxPro"]

# What the other side runs on t (id NUMERIC(5,0), name CHAR(10), rows (1, 'x'), (2, 'yy')).
# Each change but the last gives the table another record size; the last keeps it, and only the
# field descriptors tell.
CHANGES = {
    "add column": ["ALTER TABLE t ADD COLUMN extra NUMERIC(4, 0)",
                   "UPDATE t SET extra = id * 10"],
    "drop column": ["ALTER TABLE t DROP COLUMN name"],
    "alter column": ["ALTER TABLE t ALTER COLUMN name CHAR(20)",
                     "UPDATE t SET name = name || '-wide'"],
    "table made anew": ["DROP TABLE t",
                        "CREATE TABLE t (code CHAR(3), qty NUMERIC(8, 2), flag LOGICAL)",
                        "INSERT INTO t VALUES ('abc', 1.5, 1)"],
    "table made anew, same width": ["DROP TABLE t",
                                    "CREATE TABLE t (code CHAR(5), qty NUMERIC(10, 2))",
                                    "INSERT INTO t VALUES ('abcde', 12345.67)"],
}

QUERIES = ["SELECT * FROM t", "SELECT count(*) FROM t"]

# b's first statement after the change, naming columns as they are now (a column SQLite does
# not know yet fails the statement's prepare before any file is read).
FIRST = {
    "add column": "SELECT id, extra FROM t ORDER BY id",
    "drop column": "SELECT id FROM t ORDER BY id",
    "alter column": "SELECT name, length(name) FROM t ORDER BY id",
    "table made anew": "SELECT code, qty, flag FROM t",
    "table made anew, same width": "SELECT code, qty FROM t",
}


def connect(folder, fmt):
    return travo.connect(Database=str(folder), DBFFormat=fmt)


def opened(folder, fmt):
    return contextlib.closing(connect(folder, fmt))


def answer(connection, sql, cursor=None):
    cursor = cursor or connection.cursor()
    cursor.execute(sql)
    return [d[0].upper() for d in cursor.description], cursor.fetchall()


def make_table(folder, fmt):
    with opened(folder, fmt) as c:
        cur = c.cursor()
        cur.execute("CREATE TABLE t (id NUMERIC(5, 0), name CHAR(10))")
        cur.execute("INSERT INTO t VALUES (1, 'x')")
        cur.execute("INSERT INTO t VALUES (2, 'yy')")
        c.commit()


def change_in_connection(folder, fmt, statements):
    with opened(folder, fmt) as c:
        cur = c.cursor()
        for sql in statements:
            cur.execute(sql)
        c.commit()


def change_in_process(folder, fmt, statements):
    script = textwrap.dedent("""
        import sys, travo
        c = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2])
        cur = c.cursor()
        for sql in sys.argv[3:]:
            cur.execute(sql)
        c.commit()
        c.close()
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        path for path in (str(conftest.build_dir()), env.get("PYTHONPATH")) if path)
    proc = subprocess.run([sys.executable, "-c", script, str(folder), fmt, *statements],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


CHANGERS = {"connection": change_in_connection, "process": change_in_process}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("changer", list(CHANGERS))
def test_statements_after_a_change_elsewhere_answer_as_a_fresh_connection(
        tmp_path, fmt, change, changer):
    make_table(tmp_path, fmt)
    b = connect(tmp_path, fmt)
    try:
        # b knows the table with its old columns: a cursor with a prepared query, and a
        # statement of each text parked in the connection's cache.
        held = b.cursor()
        before = answer(b, QUERIES[0], held)
        assert before == (["ID", "NAME"], [(1, "x"), (2, "yy")])
        for sql in QUERIES:
            answer(b, sql)
        CHANGERS[changer](tmp_path, fmt, CHANGES[change])
        with opened(tmp_path, fmt) as fresh:
            expected = {sql: answer(fresh, sql) for sql in QUERIES + [FIRST[change]]}
        assert expected[QUERIES[0]] != before
        assert answer(b, FIRST[change]) == expected[FIRST[change]]
        # A new cursor, a cached statement, the cursor prepared before the change, and again.
        for sql in QUERIES:
            assert answer(b, sql) == expected[sql], sql
        assert answer(b, QUERIES[0], held) == expected[QUERIES[0]]
        assert answer(b, QUERIES[0], held) == expected[QUERIES[0]]
        # b writes with the new structure, and a fresh connection reads what it wrote.
        cur = b.cursor()
        cur.execute("DELETE FROM t")
        b.commit()
        with opened(tmp_path, fmt) as fresh:
            assert answer(fresh, "SELECT count(*) FROM t")[1] == [(0,)]
    finally:
        b.close()


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_prepared_write_after_a_change_elsewhere(tmp_path, fmt):
    make_table(tmp_path, fmt)
    b = connect(tmp_path, fmt)
    try:
        cur = b.cursor()
        cur.execute("UPDATE t SET name = ? WHERE id = ?", ("a", 1))
        change_in_connection(tmp_path, fmt, CHANGES["add column"])
        cur.execute("UPDATE t SET name = ? WHERE id = ?", ("b", 2))
        cur.executemany("INSERT INTO t (id, name) VALUES (?, ?)", [(3, "c"), (4, "d")])
        b.commit()
        assert cur.rowcount == 2
        with opened(tmp_path, fmt) as fresh:
            assert answer(fresh, "SELECT id, name, extra FROM t ORDER BY id")[1] == [
                (1, "a", 10), (2, "b", 20), (3, "c", None), (4, "d", None)]
        assert answer(b, "SELECT id, name, extra FROM t ORDER BY id")[1] == [
            (1, "a", 10), (2, "b", 20), (3, "c", None), (4, "d", None)]
    finally:
        b.close()


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("changer", list(CHANGERS))
def test_a_table_dropped_elsewhere_is_no_such_table_until_made_again(tmp_path, fmt, changer):
    # As sqlite3 answers for a table another connection dropped: "no such table", not an error
    # about the file; and the table made again is read as it is then.
    make_table(tmp_path, fmt)
    b = connect(tmp_path, fmt)
    try:
        held = b.cursor()
        answer(b, QUERIES[0], held)
        for sql in QUERIES:
            answer(b, sql)
        CHANGERS[changer](tmp_path, fmt, ["DROP TABLE t"])
        for sql in QUERIES + ["INSERT INTO t VALUES (3, 'z')", "DELETE FROM t"]:
            with pytest.raises(travo.OperationalError, match="^no such table: t$"):
                b.cursor().execute(sql)
        with pytest.raises(travo.OperationalError, match="^no such table: t$"):
            held.execute(QUERIES[0])
        CHANGERS[changer](tmp_path, fmt, ["CREATE TABLE t (code CHAR(3))",
                                          "INSERT INTO t VALUES ('new')"])
        assert answer(b, QUERIES[0]) == (["CODE"], [("new",)])
        assert answer(b, QUERIES[0], held) == (["CODE"], [("new",)])
    finally:
        b.close()
