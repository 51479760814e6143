"""Who may put a table in a folder while someone holds the folder.

Any process that can read a folder can flock it (another user, a backup tool): CREATE TABLE
refuses "in use" after a bounded wait instead of waiting for as long as it is held. A connection
opened with ConnectMode=Exclusive holds the folder until it closes: another connection (of
another process or of the same one), opened before it, may neither change its tables nor put a
new table in the folder; its own statements may."""

import os
import subprocess
import sys

import pytest

import travo

# Holds an flock on the folder (argv[1]) until a line comes on stdin, 60 s at most.
FLOCK_CHILD = r"""
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
select.select([sys.stdin], [], [], 60)
"""

# Holds the folder (argv[1]) through an Exclusive connection until a line comes on stdin.
EXCLUSIVE_CHILD = r"""
import select, sys
import travo
conn = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2], ConnectMode="Exclusive")
cur = conn.cursor()
cur.execute("SELECT * FROM t")
cur.fetchall()
print("held", flush=True)
select.select([sys.stdin], [], [], 60)
conn.close()
"""


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p])
    return env


class Child:
    """A child process holding the folder until released."""

    def __init__(self, code, *args):
        self.proc = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=child_env())
        line = self.proc.stdout.readline()
        assert line.strip() == "held", self.proc.stderr.read()

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("go\n")
            self.proc.stdin.flush()
        self.proc.wait(timeout=60)
        assert self.proc.returncode == 0, self.proc.stderr.read()


def refused_in_use(cur, sql):
    with pytest.raises(travo.Error) as err:
        cur.execute(sql)
    assert "in use" in str(err.value), (sql, str(err.value))


def test_create_table_refused_while_another_process_flocks_the_folder(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    child = Child(FLOCK_CHILD, str(tmp_path))
    try:
        # Refused while the lock is still held: the child holds it for a minute unless released.
        refused_in_use(cur, "CREATE TABLE n (a NUMERIC(3,0))")
        assert child.proc.poll() is None
    finally:
        child.release()
    assert sorted(os.listdir(tmp_path)) == []
    cur.execute("CREATE TABLE n (a NUMERIC(3,0))")
    cur.execute("INSERT INTO n VALUES (1)")
    conn.close()


# Statements that change the folder or a table, each refused while another connection holds the
# folder (the tables t and u exist). Each refusal waits a moment for the holder to let go: the
# whole list runs in one case, the statements that change the folder in the others.
HELD_OUT = [
    "CREATE TABLE n (a NUMERIC(3,0))",
    "PACK t",
    "CREATE TABLE n3 AS SELECT 1 AS a",
    "DROP TABLE u",
    "CREATE INDEX iv ON t (v)",
    "ALTER TABLE t ADD COLUMN w NUMERIC(3,0)",
    "INSERT INTO t (id, v) VALUES (2, 2)",
]


@pytest.mark.parametrize("where", ["process", "same-process"])
@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIV"])
def test_exclusive_connection_keeps_others_from_changing_the_folder(tmp_path, fmt, where):
    folder = str(tmp_path)
    statements = HELD_OUT if (fmt, where) == ("VisualFoxPro", "same-process") else HELD_OUT[:2]
    setup = travo.connect(Database=folder, DBFFormat=fmt)
    cur = setup.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(6,0), v NUMERIC(4,0))")
    cur.execute("CREATE TABLE u (id NUMERIC(6,0))")
    cur.execute("INSERT INTO t VALUES (1, 1)")
    setup.close()

    other = travo.connect(Database=folder, DBFFormat=fmt)  # open before the Exclusive one
    ocur = other.cursor()
    ocur.execute("SELECT * FROM t")
    ocur.fetchall()
    if where == "process":
        child = Child(EXCLUSIVE_CHILD, folder, fmt)
        release = child.release
    else:
        exclusive = travo.connect(Database=folder, DBFFormat=fmt, ConnectMode="Exclusive")
        # Its own statements put tables in the folder and drop them.
        ecur = exclusive.cursor()
        ecur.execute("CREATE TABLE mine (a NUMERIC(3,0))")
        ecur.execute("INSERT INTO mine VALUES (5)")
        ecur.execute("DROP TABLE mine")
        release = exclusive.close
    try:
        files = sorted(os.listdir(tmp_path))
        for sql in statements:
            refused_in_use(ocur, sql)
        assert sorted(os.listdir(tmp_path)) == files
    finally:
        release()
    for sql in statements:
        ocur.execute(sql)
    ocur.execute("SELECT * FROM n")
    assert ocur.fetchall() == []
    other.close()
