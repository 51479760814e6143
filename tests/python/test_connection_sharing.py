"""Connections sharing one folder, from threads of this process and from other processes. In the
default Shared mode a connection that changes a table holds it against other writers from its
first change until its transaction ends (the end of the statement under autocommit): another
writer meanwhile gets "The file is in use…" and no committed change is lost to a rollback. Readers
are never kept out by a writer: they connect and read the table as its files hold it, without
the index the writer is changing; a query reading an indexed table keeps writers out while it
runs. An Exclusive connection keeps every other connection out of its tables."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import travo

IN_USE = "The file is in use"


def attempt(folder, statements, keys=None):
    """Connects to the folder and runs the statements in order. Gives the rows of each SELECT
    (lists, so that they pass through JSON alike), or where and how the run was stopped."""
    try:
        conn = travo.connect(Database=folder, DisablePooling=True, **(keys or {}))
    except travo.Error as e:
        return {"stopped": "connect", "error": type(e).__name__, "message": str(e)}
    try:
        cur = conn.cursor()
        rows = []
        for sql in statements:
            try:
                cur.execute(sql)
            except travo.Error as e:
                return {"stopped": sql, "error": type(e).__name__, "message": str(e),
                        "rows": rows}
            if sql.lstrip().upper().startswith("SELECT"):
                rows.append([list(r) for r in cur.fetchall()])
        return {"rows": rows}
    finally:
        conn.close()


def in_thread(folder, statements, keys=None):
    result = {}
    thread = threading.Thread(target=lambda: result.update(attempt(folder, statements, keys)))
    thread.start()
    thread.join(30)
    assert not thread.is_alive(), "the other connection hangs"
    return result


def in_process(folder, statements, keys=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p])
    code = ("import json, sys\n"
            "from test_connection_sharing import attempt\n"
            "print(json.dumps(attempt(*json.loads(sys.argv[1]))))\n")
    proc = subprocess.run([sys.executable, "-c", code, json.dumps([folder, statements, keys])],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(params=["thread", "process"])
def other(request):
    """Another connection to the folder, in a thread of this process or in a process of its own."""
    return in_thread if request.param == "thread" else in_process


@pytest.fixture
def folder(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro", DisablePooling=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, n INTEGER, note MEMO)")
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3)", [(1, 10, "one"), (2, 20, "two")])
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE TABLE u (id INTEGER)")
    cur.execute("INSERT INTO u VALUES (1)")
    conn.close()
    return str(tmp_path)


def connect(folder, **keys):
    return travo.connect(Database=folder, DisablePooling=True, **keys)


def assert_in_use(result, stopped):
    assert result.get("stopped") == stopped, result
    assert result["error"] == "OperationalError" and IN_USE in result["message"], result


def table_rows(folder):
    return attempt(folder, ["SELECT id, n FROM t ORDER BY id"])["rows"][0]


# Each kind of change that opens the holding transaction, and the rows it leaves.
CHANGES = {
    "update": ("UPDATE t SET n = 11 WHERE id = 1", [[1, 11], [2, 20]]),
    "insert": ("INSERT INTO t VALUES (3, 30, 'three')", [[1, 10], [2, 20], [3, 30]]),
    "delete": ("DELETE FROM t WHERE id = 2", [[1, 10]]),
}
OTHER_WRITE = "UPDATE t SET n = 12 WHERE id = 1"


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("reads_between", [False, True])
def test_a_writer_holds_the_table_until_its_transaction_ends(folder, other, change, end,
                                                              reads_between):
    sql, changed = CHANGES[change]
    writer = connect(folder, Autocommit=False)
    cur = writer.cursor()
    cur.execute(sql)
    if reads_between:
        # Reading the table again inside the transaction does not let the table go.
        cur.execute("SELECT id, n FROM t ORDER BY id")
        assert [list(r) for r in cur.fetchall()] == changed

    # Another writer is refused; the other tables stay free, and readers read the table as its
    # files hold it: a change made in place already shows, an appended record not yet counted
    # in the header does not.
    result = other(folder, ["SELECT id, n FROM t ORDER BY id", "UPDATE u SET id = 2", OTHER_WRITE])
    assert_in_use(result, OTHER_WRITE)
    assert result["rows"] in ([[[1, 10], [2, 20]]], [changed])

    getattr(writer, end)()
    expected = changed if end == "commit" else [[1, 10], [2, 20]]
    assert table_rows(folder) == expected

    # Once the transaction is over the other writer's change goes in, and stays.
    assert other(folder, [OTHER_WRITE]) == {"rows": []}
    cur.execute("SELECT id, n FROM t ORDER BY id")
    assert [list(r) for r in cur.fetchall()] == [[r[0], 12 if r[0] == 1 else r[1]]
                                                  for r in expected]
    writer.rollback()
    writer.close()
    assert table_rows(folder) == [[r[0], 12 if r[0] == 1 else r[1]] for r in expected]


def test_a_rollback_never_undoes_another_connections_committed_change(folder, other):
    a = connect(folder, Autocommit=False)
    a.cursor().execute("UPDATE t SET n = 11 WHERE id = 1")
    b = other(folder, [OTHER_WRITE])
    a.rollback()
    a.close()
    if "error" in b:
        assert_in_use(b, OTHER_WRITE)
        assert table_rows(folder) == [[1, 10], [2, 20]]
    else:
        assert table_rows(folder) == [[1, 12], [2, 20]], "a committed change was lost"


@pytest.mark.parametrize("sql", [CHANGES[c][0] for c in sorted(CHANGES)])
def test_readers_and_writers_go_on_after_an_autocommitted_change(folder, other, sql):
    writer = connect(folder)
    cur = writer.cursor()
    cur.execute(sql)
    # The statement is committed at its end: others connect, read it and write after it.
    result = other(folder, ["SELECT id, n FROM t ORDER BY id", OTHER_WRITE,
                            "SELECT n FROM t WHERE id = 1"])
    assert "error" not in result, result
    assert result["rows"][1] == [[12]]
    cur.execute("SELECT n FROM t WHERE id = 1")
    assert cur.fetchall() == [(12,)]
    writer.close()


def test_an_idle_pooled_connection_blocks_nobody(folder, other):
    pool = travo.connection_pool
    pool.enabled = True
    try:
        conn = travo.connect(Database=folder, PoolId=7)
        conn.cursor().execute("INSERT INTO t VALUES (3, 30, 'three')")
        conn.close()  # idle in the pool now
        assert other(folder, [OTHER_WRITE, "SELECT id, n FROM t ORDER BY id"]) == {
            "rows": [[[1, 12], [2, 20], [3, 30]]]}
    finally:
        pool.enabled = False


@pytest.mark.parametrize("done", ["cursor closed", "next statement"])
def test_a_plan_of_a_scan_never_run_holds_nothing_once_the_statement_is_done(folder, done):
    reader = connect(folder)
    cur = reader.cursor()
    cur.execute("EXPLAIN QUERY PLAN SELECT n FROM t WHERE id = 1")
    assert cur.fetchall()
    if done == "cursor closed":
        cur.close()
    else:
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    assert in_thread(folder, [OTHER_WRITE]) == {"rows": []}
    reader.close()


def test_a_reader_that_connected_beside_a_writer_searches_the_index_once_it_is_free(folder):
    def plan(conn, key):
        cur = conn.cursor()
        cur.execute(f"EXPLAIN QUERY PLAN SELECT n FROM t WHERE id = {key}")
        return cur.fetchall()

    fresh = connect(folder)
    searched = plan(fresh, 1)
    fresh.close()
    writer = connect(folder, Autocommit=False)
    writer.cursor().execute(OTHER_WRITE)
    reader = connect(folder)
    cur = reader.cursor()
    cur.execute("SELECT n FROM t WHERE id = 2")
    assert cur.fetchall() == [(20,)]
    writer.commit()
    writer.close()
    assert plan(reader, 2) == searched
    cur.execute("SELECT n FROM t WHERE id = 1")
    assert cur.fetchall() == [(12,)]
    reader.close()


@pytest.mark.parametrize("mode", ["Shared", "Exclusive", "Unsafe"])
def test_an_exclusive_connection_keeps_other_connections_out(folder, other, mode):
    owner = connect(folder, ConnectMode="Exclusive")
    # Unsafe connections deny nobody anything, yet they too keep out of an exclusive one's files.
    assert_in_use(other(folder, ["SELECT n FROM t WHERE id = 1"], {"ConnectMode": mode}),
                  "connect")
    owner.cursor().execute(OTHER_WRITE)
    owner.close()
    assert other(folder, ["SELECT n FROM t WHERE id = 1"], {"ConnectMode": mode}) == {
        "rows": [[[12]]]}


def busy(folder, role, seconds):
    """One side of a busy table: the writer adds and changes rows (each statement committed at
    its end), the reader searches rows by key through the index. Gives what each did and every
    error other than a writer kept out by the other side, or a reader's row changed under it
    while it read the row's memo beside the writer."""
    conn = travo.connect(Database=folder, DisablePooling=True)
    cur = conn.cursor()
    done, errors, key = 0, [], 100
    end = time.monotonic() + seconds
    # Past its time a side goes on until it has done something (a writer may spend its whole
    # time waiting out readers on a loaded machine), within a bound that shows a side that never
    # gets through.
    give_up = end + 90
    while time.monotonic() < end or (done == 0 and time.monotonic() < give_up):
        key += 1
        try:
            if role == "writer":
                cur.execute("INSERT INTO t VALUES (:1, :2, :3)", (key, key, "w" * (key % 300)))
                cur.execute("UPDATE t SET n = n + 1, note = :1 WHERE id = :2",
                            ("u" * (key % 500), key % 50))
            else:
                cur.execute("SELECT id, note FROM t WHERE id = :1", (key % 50,))
                rows = cur.fetchall()
                if [r[0] for r in rows] != [key % 50]:
                    errors.append(f"key {key % 50} found {rows!r}")
            done += 1
        except travo.Error as e:
            refused = IN_USE if role == "writer" else "changed while it was read"
            if refused not in str(e):
                errors.append(repr(e))
    conn.close()
    return {"done": done, "errors": errors[:5]}


def test_readers_searching_beside_a_busy_writer_see_a_whole_index(tmp_path):
    folder = str(tmp_path)
    conn = connect(folder, DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, n INTEGER, note MEMO)")
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3)", [(i, i, "x" * i) for i in range(50)])
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p])
    code = ("import json, sys\n"
            "from test_connection_sharing import busy\n"
            "print(json.dumps(busy(sys.argv[1], sys.argv[2], 2.0)))\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, folder, role], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
             for role in ("writer", "reader", "reader")]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=180)
        assert proc.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    for result in results:
        assert result["errors"] == [] and result["done"] > 0, results
    # The index the writer kept current finds every row a scan finds.
    conn = connect(folder)
    cur = conn.cursor()
    cur.execute("SELECT id FROM t WHERE +id >= 0 ORDER BY +id")
    ids = [r[0] for r in cur.fetchall()]
    assert len(ids) > 50
    for k in ids:
        cur.execute("SELECT count(*) FROM t WHERE id = :1", (k,))
        assert cur.fetchall() == [(ids.count(k),)], k
    conn.close()
