"""A statement refused as the first change of a transaction opened by SQL (BEGIN, or SAVEPOINT
outside a transaction) leaves nothing behind: a later ROLLBACK TO undoes everything after its
savepoint, and a statement refused part-way keeps none of its rows, as in sqlite3."""

import pytest

import travo

FORMATS = ["dBaseIII", "dBaseIV", "FoxPro2", "VisualFoxPro"]
REFUSALS = {
    "too wide": "INSERT INTO t VALUES (9, 12345, 'x')",
    "duplicate key": "INSERT INTO t VALUES (1, 5, 'x')",
}


def make_table(folder, fmt):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    key = "" if fmt == "dBaseIII" else " PRIMARY KEY"
    cur.execute(f"CREATE TABLE t (id NUMERIC(4,0){key}, v NUMERIC(4,0), m MEMO)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)", [(1, 1, "m1"), (2, 2, "m2"), (3, 3, "m3")])
    conn.close()


def rows(folder):
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    cur.execute("SELECT id, v, m FROM t ORDER BY id")
    found = [tuple(r) for r in cur.fetchall()]
    conn.close()
    return found


# A dBase III table has no index to keep a key: no duplicate is refused there.
CASES = [(fmt, refusal) for fmt in FORMATS for refusal in REFUSALS
         if not (fmt == "dBaseIII" and refusal == "duplicate key")]


@pytest.mark.parametrize("opener", ["BEGIN", "SAVEPOINT a"])
@pytest.mark.parametrize("fmt, refusal", CASES)
def test_rollback_to_after_a_refused_first_change(tmp_path, fmt, refusal, opener):
    make_table(tmp_path, fmt)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute(opener)
    with pytest.raises(travo.Error):
        cur.execute(REFUSALS[refusal])
    cur.execute("SAVEPOINT b")
    cur.execute("DELETE FROM t WHERE id = 2")
    cur.execute("UPDATE t SET v = v + 10, m = m || 'u' WHERE id = 3")
    cur.execute("ROLLBACK TO b")
    cur.execute("RELEASE b")
    # A statement refused at its third row keeps the changes of its first two neither.
    with pytest.raises(travo.Error):
        cur.execute("UPDATE t SET v = v + 9997, m = m || 'w'")
    cur.execute("COMMIT" if opener == "BEGIN" else "RELEASE a")
    conn.close()
    assert rows(tmp_path) == [(1, 1, "m1"), (2, 2, "m2"), (3, 3, "m3")]
