"""Python code the module runs in the middle of a call (a generator of executemany's rows, a
value's __getattr__, a collection's callback while rows are built, another thread) may close the
cursor or its connection, use the cursor again or change the parameters being read. None of that
may crash the interpreter: the call fails as on a closed cursor or connection, or refuses the
recursive use, and what was closed stays closed.

Each case runs in a child interpreter, so that a crash fails its case alone."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import build_dir

PRELUDE = """
import gc, sys, threading, time
import travo
conn = travo.connect(Database=sys.argv[1], DBFFormat="dBaseIII")
conn.cursor().execute("CREATE TABLE t (ID NUMERIC(9,0), NAME CHAR(12))")
cur = conn.cursor()
INSERT = "INSERT INTO t VALUES (:1, :2)"

def outcome(call):
    try:
        call()
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
    else:
        print("ok")

def count():
    # The rows in the table, through the connection while it is open.
    try:
        return conn.cursor().execute("SELECT COUNT(*) FROM t").fetchone()[0]
    except travo.InterfaceError:
        pass
    c = travo.connect(Database=sys.argv[1])
    try:
        return c.cursor().execute("SELECT COUNT(*) FROM t").fetchone()[0]
    finally:
        c.close()

class Calls:
    # An object of no kind the module binds: classifying it looks for __call__ through
    # __getattr__, which runs `action` on the call numbered `at`.
    def __init__(self, action, at=1):
        self.action, self.at, self.calls = action, at, 0
    def __getattr__(self, name):
        self.calls += 1
        if self.calls == self.at:
            self.action()
        raise AttributeError(name)

def fill(rows):
    conn.cursor().executemany(INSERT, [(i, f"n{i}") for i in range(rows)])

def collect_during(action, threshold=20):
    # The next collection, which a fetch's allocations start, runs action.
    def callback(phase, info):
        if phase == "start":
            gc.callbacks.remove(callback)
            action()
    gc.collect()
    gc.callbacks.append(callback)
    gc.set_threshold(threshold)
"""

CURSOR_CLOSED = "InterfaceError: the cursor already closed"
CONNECTION_CLOSED = "InterfaceError: connection is closed"
RECURSIVE = "ProgrammingError: Recursive use of cursors not allowed."
UNSUPPORTED = "ProgrammingError: Error binding parameter 1: type 'Calls' is not supported"

CASES = {
    # executemany's generator closes the cursor, its connection, or uses the cursor again.
    "generator closes the cursor": ("""
        def rows():
            yield (1, "a")
            cur.close()
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        outcome(lambda: cur.execute("SELECT 1"))
        print(count())
        """, [CURSOR_CLOSED, CURSOR_CLOSED, "0"]),
    "generator closes the cursor, then its connection": ("""
        def rows():
            yield (1, "a")
            cur.close()
            conn.close()
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        print(count())
        """, [CURSOR_CLOSED, "0"]),
    "generator closes the connection": ("""
        def rows():
            yield (1, "a")
            conn.close()
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        outcome(lambda: conn.cursor())
        outcome(lambda: cur.execute("SELECT 1"))
        print(count())
        """, [CONNECTION_CLOSED, CONNECTION_CLOSED, CURSOR_CLOSED, "0"]),
    "another thread closes the connection while the generator is slow": ("""
        started, closed = threading.Event(), threading.Event()
        def rows():
            yield (1, "a")
            started.set()
            closed.wait(10)
            yield (2, "b")
        def closer():
            started.wait(10)
            conn.close()
            closed.set()
        thread = threading.Thread(target=closer)
        thread.start()
        outcome(lambda: cur.executemany(INSERT, rows()))
        thread.join()
        outcome(lambda: conn.commit())
        print(count())
        """, [CONNECTION_CLOSED, CONNECTION_CLOSED, "0"]),
    "generator closes a pooled connection, which serves again": ("""
        conn.close()
        travo.connection_pool.enabled = True
        conn = travo.connect(Database=sys.argv[1])
        cur = conn.cursor()
        def rows():
            yield (1, "a")
            conn.close()
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        again = travo.connect(Database=sys.argv[1])
        print(again.cursor().execute("SELECT COUNT(*) FROM t").fetchall())
        again.close()
        """, [CONNECTION_CLOSED, "[(0,)]"]),
    "generator executes on the cursor it feeds": ("""
        def rows():
            yield (1, "a")
            cur.execute("SELECT 1")
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        print(cur.execute("SELECT 1").fetchall())
        """, [RECURSIVE, "[(1,)]"]),
    "generator fetches from the cursor it feeds": ("""
        cur.execute("SELECT 1")
        def rows():
            yield (1, "a")
            cur.fetchall()
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        print(count())
        """, [RECURSIVE, "0"]),
    "generator initialises the cursor it feeds anew": ("""
        def rows():
            yield (1, "a")
            cur.__init__(conn)
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        cur.executemany(INSERT, [(1, "a"), (2, "b")])
        print(count())
        """, [RECURSIVE, "2"]),
    "generator initialises the connection anew": ("""
        def rows():
            yield (1, "a")
            conn.__init__(Database=sys.argv[1])
            yield (2, "b")
        outcome(lambda: cur.executemany(INSERT, rows()))
        print(count())
        """, [CONNECTION_CLOSED, "0"]),
    # A parameter value's own code closes the cursor or connection while it is classified.
    "value closes the cursor in execute": ("""
        outcome(lambda: cur.execute(INSERT, (Calls(cur.close), "a")))
        outcome(lambda: cur.fetchall())
        """, [CURSOR_CLOSED, CURSOR_CLOSED]),
    "value closes the connection in execute": ("""
        outcome(lambda: cur.execute(INSERT, (Calls(conn.close), "a")))
        outcome(lambda: conn.rollback())
        """, [CONNECTION_CLOSED, CONNECTION_CLOSED]),
    "value closes the connection in a select": ("""
        outcome(lambda: cur.execute("SELECT :1", [Calls(conn.close)]))
        """, [CONNECTION_CLOSED]),
    "value closes the connection in the second chunk of executemany": ("""
        rows = [(i, "n") for i in range(6000)]
        rows[5000] = (Calls(conn.close, at=2), "n")
        outcome(lambda: cur.executemany(INSERT, rows))
        print(count())
        """, [CONNECTION_CLOSED, "0"]),
    "value closes the cursor in the second chunk of executemany": ("""
        rows = [(i, "n") for i in range(6000)]
        rows[5000] = (Calls(cur.close, at=2), "n")
        outcome(lambda: cur.executemany(INSERT, rows))
        print(count())
        """, [CURSOR_CLOSED, "0"]),
    "value closes the cursor in executemany and another cursor runs the same statement": ("""
        other = conn.cursor()
        def close_and_insert():
            cur.close()
            outcome(lambda: other.execute(INSERT, (7, "x")))
        rows = [(i, "n") for i in range(6000)]
        rows[5000] = (Calls(close_and_insert, at=2), "n")
        outcome(lambda: cur.executemany(INSERT, rows))
        outcome(lambda: other.executemany(INSERT, [(8, "y"), (9, "z")]))
        print(other.execute("SELECT ID, NAME FROM t ORDER BY ID").fetchall())
        """, ["ok", CURSOR_CLOSED, "ok", "[(7, 'x'), (8, 'y'), (9, 'z')]"]),
    # A query whose cursor a value closes: another cursor runs the same text and reads all
    # its rows.
    "value closes the cursor in a select and another cursor runs the same select": ("""
        fill(5)
        other = conn.cursor()
        SELECT = "SELECT ID FROM t WHERE ID >= :1 ORDER BY ID"
        def close_and_select():
            cur.close()
            other.execute(SELECT, [1])
            print(other.fetchone())
        outcome(lambda: cur.execute(SELECT, [Calls(close_and_select)]))
        print(other.fetchall())
        print(conn.cursor().execute(SELECT, [3]).fetchall())
        """, ["(1,)", CURSOR_CLOSED, "[(2,), (3,), (4,)]", "[(3,), (4,)]"]),
    "value closes the cursor in executemany's chunks inside a transaction": ("""
        conn.autocommit = False
        cur.execute(INSERT, (1, "kept"))
        rows = [(i, "n") for i in range(6000)]
        rows[5000] = (Calls(cur.close, at=2), "n")
        outcome(lambda: cur.executemany(INSERT, rows))
        conn.commit()
        print(count())
        """, [CURSOR_CLOSED, "1"]),
    "value of a mapping closes the connection": ("""
        outcome(lambda: cur.execute("INSERT INTO t VALUES (:a, :b)",
                                    {"a": 1, "b": Calls(conn.close)}))
        print(count())
        """, [CONNECTION_CLOSED, "0"]),
    "column of addtypecast initialises the cursor anew": ("""
        refused = []
        def again():
            try:
                cur.__init__(conn)
            except travo.ProgrammingError as error:
                refused.append(str(error))
        outcome(lambda: cur.addtypecast({Calls(again): str}))
        print(refused, cur.execute("SELECT 1").fetchall())
        """, ["ProgrammingError: incorrect argument type",
              "['Recursive use of cursors not allowed.'] [(1,)]"]),
    "column of the connection's addtypecast closes the connection": ("""
        outcome(lambda: conn.addtypecast([Calls(conn.close)], str))
        outcome(lambda: conn.cursor())
        """, ["ProgrammingError: incorrect argument type", CONNECTION_CLOSED]),
    # A parameter value's own code changes the list its value is read from.
    "value clears the parameter list": ("""
        params = []
        params.extend([Calls(params.clear), "a"])
        outcome(lambda: cur.execute(INSERT, params))
        print(params, count())
        """, [UNSUPPORTED, "[] 0"]),
    "value clears the list of executemany's rows": ("""
        rows = []
        rows.extend([(1, "a"), (Calls(rows.clear), "b"), (3, "c")])
        outcome(lambda: cur.executemany(INSERT, rows))
        print(rows, count())
        """, [UNSUPPORTED, "[] 0"]),
    "value clears a row of executemany on its second reading": ("""
        row = []
        row.extend([Calls(row.clear, at=2), "b"])
        rows = [(i, "n") for i in range(5000)] + [row]
        outcome(lambda: cur.executemany(INSERT, rows))
        print(count())
        """, [UNSUPPORTED, "0"]),
    "list subclass whose __len__ and __getitem__ clear it": ("""
        class Clearing(list):
            def __len__(self):
                self.clear()
                return 5
            def __getitem__(self, index):
                self.clear()
                return None
        outcome(lambda: cur.executemany(INSERT, Clearing([Clearing([1, "a"]), (2, "b")])))
        print(count())
        """, ["ok", "2"]),
    # A collection's callback closes while a fetch builds its rows.
    "collection closes the cursor during fetchall": ("""
        fill(3000)
        cur.execute("SELECT ID, NAME FROM t")
        collect_during(cur.close)
        outcome(lambda: cur.fetchall())
        outcome(lambda: cur.fetchone())
        """, [CURSOR_CLOSED, CURSOR_CLOSED]),
    "collection closes the connection during fetchmany": ("""
        fill(3000)
        cur.execute("SELECT ID, NAME FROM t")
        collect_during(conn.close)
        outcome(lambda: cur.fetchmany(2500))
        outcome(lambda: conn.cursor())
        """, [CONNECTION_CLOSED, CONNECTION_CLOSED]),
    "another thread closes the connection during fetchall": ("""
        fill(3000)
        cur.execute("SELECT ID, NAME FROM t")
        ready, closed = threading.Event(), threading.Event()
        def closer():
            ready.wait(10)
            conn.close()
            closed.set()
        thread = threading.Thread(target=closer)
        thread.start()
        def hand_over():
            ready.set()
            closed.wait(10)
        collect_during(hand_over)
        outcome(lambda: cur.fetchall())
        thread.join()
        """, [CONNECTION_CLOSED]),
    "collection executes on the fetching cursor": ("""
        fill(3000)
        cur.execute("SELECT ID, NAME FROM t")
        failures = []
        def again():
            try:
                cur.execute("SELECT 1")
            except travo.ProgrammingError as error:
                failures.append(str(error))
        collect_during(again)
        print(len(cur.fetchall()), failures)
        """, ["3000 ['Recursive use of cursors not allowed.']"]),
    "collection closes the cursor while a select describes its columns": ("""
        fill(3)
        collect_during(cur.close, threshold=1)
        outcome(lambda: cur.execute("SELECT ID, NAME, ID AS A, NAME AS B FROM t"))
        """, [CURSOR_CLOSED]),
    "loop body closes the cursor it iterates": ("""
        fill(3)
        cur.execute("SELECT ID FROM t")
        def loop():
            for row in cur:
                cur.close()
        outcome(loop)
        print(len(cur.description))
        """, [CURSOR_CLOSED, "1"]),
}


def run_child(folder, body):
    script = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        path for path in (str(build_dir()), env.get("PYTHONPATH")) if path)
    return subprocess.run([sys.executable, "-c", script, str(folder)], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name", list(CASES))
def test_python_code_run_by_a_call_cannot_crash_it(tmp_path, name):
    body, expected = CASES[name]
    proc = run_child(tmp_path, body)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.splitlines() == expected, proc.stderr

