"""Savepoints over table files, against sqlite3 running the same statements: ROLLBACK TO undoes
exactly the changes made after its savepoint, in every table, also in a table whose first change
of the transaction came after the savepoint; RELEASE keeps them; the end of the transaction
(commit or rollback) keeps or undoes the rest. A search through a tag answers what a scan does.

Two tables: one dBase III without an index, one Visual FoxPro with a tag over its text field;
random short sequences of savepoint statements and changes, compared after every ROLLBACK TO, at
the end, and in the files read again by a new connection."""

import random
import sqlite3

import pytest

import travo
from dbfbytes import IndexTag, Layout, build_cdx, build_table, char, number

KEYS = ["AA", "BB", "CC", "DD", "EE"]


def make_folder(folder):
    plain = [[number(i, 5, 0), char(f"p{i}", 10)] for i in (1, 2, 3)]
    (folder / "p.dbf").write_bytes(
        build_table(Layout(0x03), [("ID", "N", 5, 0), ("NAME", "C", 10, 0)], plain))
    rows = [("AA", 1), ("BB", 2), ("AA", 3)]
    tagged = [[char(k, 5), number(v, 5, 0)] for k, v in rows]
    layout = Layout(0x30, table_flags=0x01, backlink=263)
    (folder / "q.dbf").write_bytes(
        build_table(layout, [("K", "C", 5, 0), ("V", "N", 5, 0)], tagged))
    entries = sorted((k.ljust(5).encode(), n + 1) for n, (k, _) in enumerate(rows))
    (folder / "q.cdx").write_bytes(build_cdx([IndexTag("K", "K", 5, entries)]))


def make_model():
    model = sqlite3.connect(":memory:", isolation_level=None)
    model.execute("CREATE TABLE p (id INTEGER, name TEXT)")
    model.execute("CREATE TABLE q (k TEXT, v INTEGER)")
    model.executemany("INSERT INTO p VALUES (?, ?)", [(i, f"p{i}") for i in (1, 2, 3)])
    model.executemany("INSERT INTO q VALUES (?, ?)", [("AA", 1), ("BB", 2), ("AA", 3)])
    # From here on as sqlite3 runs with autocommit off: a change opens a transaction, a
    # SAVEPOINT outside one opens one of its own.
    model.isolation_level = ""
    return model


def contents(conn):
    cur = conn.cursor()
    out = []
    for sql in ("SELECT id, name FROM p", "SELECT k, v FROM q"):
        cur.execute(sql)
        out.append(sorted((int(a), str(b).rstrip()) if isinstance(a, (int, float))
                          else (str(a).rstrip(), int(b)) for a, b in cur.fetchall()))
    return out


def check_tag(conn, rows):
    """Each key's search through the tag answers what the scan found."""
    cur = conn.cursor()
    for key in KEYS:
        cur.execute("SELECT v FROM q WHERE k = ?", (key,))
        found = sorted(int(r[0]) for r in cur.fetchall())
        assert found == sorted(v for k, v in rows if k == key), key


def random_sequence(rng, length=14):
    """Statements (sql, parameters): savepoints named in order, released or rolled back to while
    open, and changes to both tables."""
    steps, open_points, next_point = [], [], 0
    for _ in range(length):
        kind = rng.choice(["savepoint", "savepoint", "release", "rollback", "change", "change",
                           "change", "change"])
        if kind == "savepoint" or (kind in ("release", "rollback") and not open_points):
            name = f"s{next_point}"
            next_point += 1
            open_points.append(name)
            steps.append((f"SAVEPOINT {name}", ()))
        elif kind == "release":
            at = rng.randrange(len(open_points))
            steps.append((f"RELEASE {open_points[at]}", ()))
            del open_points[at:]
        elif kind == "rollback":
            at = rng.randrange(len(open_points))
            steps.append((f"ROLLBACK TO {open_points[at]}", ()))
            del open_points[at + 1:]
        else:
            steps.append(random_change(rng))
    return steps


def random_change(rng):
    n = rng.randrange(1, 8)
    key = rng.choice(KEYS)
    return rng.choice([
        ("INSERT INTO p (id, name) VALUES (?, ?)", (n, f"i{rng.randrange(100)}")),
        ("UPDATE p SET name = ? WHERE id % 3 = ?", (f"u{rng.randrange(100)}", n % 3)),
        ("DELETE FROM p WHERE id = ?", (n,)),
        ("INSERT INTO q (k, v) VALUES (?, ?)", (key, n)),
        ("UPDATE q SET k = ?, v = v + 10 WHERE v % 4 = ?", (key, n % 4)),
        ("DELETE FROM q WHERE k = ?", (key,)),
        # executemany: the rows run in chunks under a savepoint of their own
        ("INSERT INTO q (k, v) VALUES (?, ?)", [(key, n), (rng.choice(KEYS), n + 1)]),
    ])


def run_both(conn, model, sql, params):
    if isinstance(params, list):
        conn.cursor().executemany(sql, params)
        model.executemany(sql, params)
    else:
        conn.cursor().execute(sql, params)
        model.execute(sql, params)


def compare(conn, model, where):
    got = contents(conn)
    assert got == contents(model), where
    check_tag(conn, got[1])


# Autocommit off: the connection's transaction starts with the first change, or with a
# SAVEPOINT outside a transaction, whose RELEASE then ends it, as in sqlite3.
@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_random_savepoints_match_sqlite(tmp_path, seed, end):
    make_folder(tmp_path)
    model = make_model()
    rng = random.Random(seed)
    steps = random_sequence(rng)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    conn.autocommit = False
    for n, (sql, params) in enumerate(steps):
        run_both(conn, model, sql, params)
        if sql.startswith("ROLLBACK TO"):
            compare(conn, model, (n, sql, steps))
    getattr(conn, end)()
    getattr(model, end)()
    compare(conn, model, (end, steps))
    conn.close()
    again = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    compare(again, model, ("reopened", end, steps))
    again.close()


# With autocommit on, an explicit BEGIN opens SQLite's transaction over the tables.
@pytest.mark.parametrize("seed", range(20))
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_random_savepoints_in_explicit_begin_match_sqlite(tmp_path, seed, end):
    make_folder(tmp_path)
    model = make_model()
    rng = random.Random(1000 + seed)
    steps = [("BEGIN", ())] + random_sequence(rng) + [(end, ())]
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    for n, (sql, params) in enumerate(steps):
        run_both(conn, model, sql, params)
        if sql.startswith("ROLLBACK TO"):
            compare(conn, model, (n, sql, steps))
    compare(conn, model, (end, steps))
    conn.close()
    again = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    compare(again, model, ("reopened", end, steps))
    again.close()


# The fault's own sequences: each table's first change comes after the savepoint.
CASES = [
    ["SAVEPOINT a", "INSERT q", "ROLLBACK TO a"],
    ["SAVEPOINT a", "INSERT p", "INSERT q", "ROLLBACK TO a", "INSERT q", "RELEASE a"],
    ["INSERT p", "SAVEPOINT a", "INSERT q", "SAVEPOINT b", "INSERT p", "ROLLBACK TO a"],
    ["SAVEPOINT a", "SAVEPOINT b", "INSERT q", "ROLLBACK TO b", "INSERT p", "ROLLBACK TO a"],
    ["SAVEPOINT a", "INSERT q", "RELEASE a", "SAVEPOINT b", "INSERT p", "ROLLBACK TO b"],
]
INSERTS = {"INSERT p": ("INSERT INTO p (id, name) VALUES (9, 'new')", ()),
           "INSERT q": ("INSERT INTO q (k, v) VALUES ('CC', 9)", ())}


@pytest.mark.parametrize("case", CASES, ids=[" / ".join(c) for c in CASES])
@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_rollback_to_undoes_tables_that_joined_after_the_savepoint(tmp_path, case, end):
    make_folder(tmp_path)
    model = make_model()
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    conn.autocommit = False
    for step in case:
        run_both(conn, model, *INSERTS.get(step, (step, ())))
        compare(conn, model, step)
    getattr(conn, end)()
    getattr(model, end)()
    compare(conn, model, end)
    conn.close()


# The connection's commit or rollback ends the savepoints with the transaction, as sqlite3's do:
# a ROLLBACK TO afterwards names no savepoint, and undoes nothing of the next transaction.
@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_the_end_of_the_transaction_ends_its_savepoints(tmp_path, end):
    make_folder(tmp_path)
    model = make_model()
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    conn.autocommit = False
    for sql, params in [("SAVEPOINT a", ()), INSERTS["INSERT q"]]:
        run_both(conn, model, sql, params)
    getattr(conn, end)()
    getattr(model, end)()
    run_both(conn, model, *INSERTS["INSERT p"])
    run_both(conn, model, "INSERT INTO q (k, v) VALUES (?, ?)", [("DD", 4), ("EE", 5)])
    for db in (conn.cursor(), model):
        with pytest.raises(Exception, match="no such savepoint"):
            db.execute("ROLLBACK TO a")
    compare(conn, model, "after ROLLBACK TO")
    conn.commit()
    model.commit()
    conn.close()
    again = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    compare(again, model, "reopened")
    again.close()


# A statement refused inside the savepoints (a value too wide for its field, met at its second
# row) changes nothing; ROLLBACK TO then undoes the rest, the files too.
@pytest.mark.parametrize("mode", ["autocommit off", "BEGIN"])
def test_a_refused_statement_inside_savepoints(tmp_path, mode):
    make_folder(tmp_path)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    if mode == "BEGIN":
        cur.execute("BEGIN")
    else:
        conn.autocommit = False
    start = contents(conn)
    cur.execute("SAVEPOINT a")
    cur.execute(*INSERTS["INSERT q"])
    cur.execute("UPDATE p SET name = 'x' WHERE id = 1")
    before = contents(conn)
    with pytest.raises(travo.Error, match="does not fit"):
        cur.execute("INSERT INTO p (id, name) SELECT id * 50000, name FROM p")
    assert contents(conn) == before
    cur.execute("INSERT INTO q (k, v) SELECT 'DD', v FROM q")
    cur.execute("ROLLBACK TO a")
    assert contents(conn) == start
    check_tag(conn, start[1])
    if mode == "BEGIN":
        cur.execute("COMMIT")
    else:
        conn.commit()
    conn.close()
    again = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    assert contents(again) == start
    check_tag(again, start[1])
    again.close()
