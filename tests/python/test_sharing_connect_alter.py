"""Connects beside ALTER TABLE of another process. One process adds and drops a column of a table
in a loop while others connect to the folder and read the table, each for a bounded time. A
connect that opens the table as its structure changes takes the new structure: it succeeds (or is
refused "in use" while the new files are put in place), and the rows it reads have the columns it
reports, with the values the table holds."""

import pathlib
import time

import pytest

import travo
from test_sharing_maintenance import IN_USE, LIMIT, connect, result_of, run_worker, wait_for

SECONDS = 2.5
ROWS = 40
MODULE = "test_sharing_connect_alter"  # the workers run this module's functions
ALTERS = ("ALTER TABLE t ADD COLUMN x NUMERIC(3,0)", "ALTER TABLE t DROP COLUMN x")


def make_table(folder, fmt):
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9,0), v NUMERIC(6,0), name CHAR(10))")
    cur.executemany("INSERT INTO t (id, v, name) VALUES (?, ?, ?)",
                    [(i, i * 3, f"n{i}") for i in range(1, ROWS + 1)])
    if fmt != "dBaseIII":
        cur.execute("CREATE INDEX id ON t (id)")
    conn.close()


def alter_worker(folder, fmt, go, stop):
    """Adds and drops the column `x` until `stop` exists (and one succeeded). Gives the count
    done and the errors."""
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    done, errors = 0, {}
    wait_for(go)
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline and not (done and pathlib.Path(stop).exists()):
        try:
            cur.execute(ALTERS[done % 2])
            done += 1
        except travo.Error as e:
            errors[str(e)] = errors.get(str(e), 0) + 1
    conn.close()
    return {"done": done, "errors": errors}


def check_read(conn):
    """The rows read through a fresh connection: None when right, else what is wrong."""
    cur = conn.cursor()
    rows = cur.execute("SELECT * FROM t ORDER BY id").fetchall()
    names = [d[0].lower() for d in cur.description]
    if names not in (["id", "v", "name"], ["id", "v", "name", "x"]):
        return f"columns {names}"
    want = [(i, i * 3, f"n{i}") for i in range(1, ROWS + 1)]
    got = [(int(r[0]), int(r[1]), r[2].rstrip()) for r in rows]
    if got != want or any(len(r) != len(names) or r[3:] not in ((), (None,), (0,)) for r in rows):
        return f"columns {names}, rows {rows[:3]}"
    return None


def reader_worker(folder, fmt, go, seconds):
    """For `seconds`: connects and reads the table through the new connection. Gives the
    connects done, the failures other than "in use" and the wrong reads."""
    wait_for(go)
    connects, failures, wrong = 0, [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            conn = connect(folder, DBFFormat=fmt)
        except travo.Error as e:
            if IN_USE not in str(e):
                failures.append(f"connect: {e}")
            continue
        connects += 1
        try:
            problem = check_read(conn)
            if problem:
                wrong.append(problem)
        except travo.Error as e:
            if IN_USE not in str(e):
                failures.append(f"read: {e}")
        conn.close()
    return {"connects": connects, "failures": failures[:5], "failed": len(failures),
            "wrong": wrong[:5]}


def run_beside(folder, fmt, module, writer, reader, seconds):
    """Runs `module`'s `writer` (folder, fmt, go, stop) and two processes of its `reader`
    (folder, fmt, go, seconds), started together; the writer stops once the readers are done.
    Gives the writer's result and the readers'."""
    go, stop = str(folder / "go.flag"), str(folder / "stop.flag")
    changer = run_worker(writer, str(folder), fmt, go, stop, module=module)
    readers = [run_worker(reader, str(folder), fmt, go, seconds, module=module) for _ in range(2)]
    pathlib.Path(go).touch()
    results = [result_of(r) for r in readers]
    pathlib.Path(stop).touch()
    return result_of(changer), results


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIII"])
def test_connects_take_the_structure_an_alter_gives_the_table(tmp_path, fmt):
    make_table(tmp_path, fmt)
    altered, results = run_beside(tmp_path, fmt, MODULE, "alter_worker", "reader_worker", SECONDS)
    assert altered["done"] > 0, altered["errors"]
    assert all(IN_USE in e for e in altered["errors"]), altered["errors"]
    for r in results:
        assert r["connects"] > 0
        assert r["failed"] == 0, r["failures"]
        assert not r["wrong"], r["wrong"]
    assert check_read(connect(tmp_path, DBFFormat=fmt)) is None
