"""A multi-row INSERT refused part-way inside a transaction, on a Codebase table: its records have
no deletion byte, so the rows it appended before the refused one go with the file cut back, and
their keys with them. After the commit the production index holds one key per record (as
XBase::Index reads it), the rows equal sqlite3's after the same statements, and the next
connection's INSERT is accepted."""

import sqlite3

import pytest

import travo
from xbase_reader import xbase_entries

FIRST = [(100 + i, i) for i in range(5)]

# (rows before the refused one, the refused row, how the transaction is opened, a row after)
CASES = [
    pytest.param(1, (190, 12345), "begin", None, id="one-before-too-wide"),
    pytest.param(3, (190, 12345), "begin", None, id="three-before-too-wide"),
    pytest.param(2, (102, 5), "begin", None, id="two-before-duplicate"),
    pytest.param(1, (190, 12345), "autocommit-off", None, id="autocommit-off"),
    pytest.param(3, (102, 5), "autocommit-off", (150, 8), id="autocommit-off-then-insert"),
    pytest.param(2, (190, 12345), "savepoint", None, id="savepoint"),
    pytest.param(2, (190, 12345), "savepoint", (150, 8), id="savepoint-then-insert"),
    pytest.param(2, (190, 12345), "begin", (150, 8), id="begin-then-insert"),
]


def open_model():
    model = sqlite3.connect(":memory:", isolation_level=None)
    model.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER CHECK (v BETWEEN -999 AND 9999))")
    model.executemany("INSERT INTO t VALUES (?, ?)", FIRST)
    return model


def run(cur, model, sql, params=()):
    """Runs the statement on both; each refuses it or neither does."""
    refused = []
    for c in (cur, model):
        try:
            c.execute(sql, params)
            refused.append(False)
        except (travo.Error, sqlite3.Error):
            refused.append(True)
    assert refused[0] == refused[1], sql
    return refused[0]


@pytest.mark.parametrize("before, bad, opener, after", CASES)
def test_refused_rows_leave_no_keys(tmp_path, before, bad, opener, after):
    folder = str(tmp_path)
    conn = travo.connect(Database=folder, DBFFormat="Codebase")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(6,0) PRIMARY KEY, v NUMERIC(4,0))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", FIRST)
    conn.close()

    model = open_model()
    conn = travo.connect(Database=folder, DBFFormat="Codebase",
                         Autocommit=opener != "autocommit-off")
    cur = conn.cursor()
    if opener != "autocommit-off":
        run(cur, model, "BEGIN")
    else:
        model.execute("BEGIN")
    if opener == "savepoint":
        run(cur, model, "SAVEPOINT sp")
    rows = [(110 + i, i) for i in range(before)] + [bad]
    values = ", ".join("(?, ?)" for _ in rows)
    assert run(cur, model, f"INSERT INTO t VALUES {values}", [x for r in rows for x in r])
    if after is not None:
        assert not run(cur, model, "INSERT INTO t VALUES (?, ?)", after)
    if opener == "savepoint":
        run(cur, model, "RELEASE sp")
    if opener == "autocommit-off":
        conn.commit()
        model.execute("COMMIT")
    else:
        run(cur, model, "COMMIT")
    conn.close()

    want = model.execute("SELECT id, v FROM t ORDER BY id").fetchall()
    # One key a record, in the order of the ids: record numbers follow the rows' order.
    conn = travo.connect(Database=folder, DBFFormat="Codebase")
    cur = conn.cursor()
    cur.execute("SELECT rowid, id FROM t")
    recnos = {int(i): int(r) for r, i in cur.fetchall()}
    assert sorted(recnos) == [i for i, _ in want]
    entries = xbase_entries(tmp_path / "t.cdx", "PK_T")
    assert [r for r, _ in entries] == [recnos[i] for i, _ in want]

    # The next connection changes the table, and its index stays one key a record.
    assert not run(cur, model, "INSERT INTO t VALUES (?, ?)", (160, 3))
    cur.execute("SELECT id, v FROM t ORDER BY id")
    assert [(int(i), int(v)) for i, v in cur.fetchall()] == \
        model.execute("SELECT id, v FROM t ORDER BY id").fetchall()
    cur.execute("SELECT v FROM t WHERE id = 160")
    assert [int(v) for (v,) in cur.fetchall()] == [3]
    conn.close()
    assert len(xbase_entries(tmp_path / "t.cdx", "PK_T")) == len(want) + 1
