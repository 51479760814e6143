"""A maintenance statement killed once its plan is written is done: its new files go in place at
the next opening of the folder. A connection that was open already and writes the table before
that must put them in place first, or the files it changed are replaced afterwards (its row lost,
or a tag short of the row's key, which refuses every later change of the table)."""

import os
import subprocess
import sys
import time

import pytest
import travo

from conftest import build_dir

CHILD = """
import sys, travo
conn = travo.connect(Database=sys.argv[1], DisablePooling=True)
conn.cursor().execute(sys.argv[2])
conn.commit()
"""

ROWS = 50


def make_table(folder):
    conn = travo.connect(Database=str(folder), DisablePooling=True, Autocommit=True,
                         DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(6,0), name CHAR(12))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"n{i:05d}") for i in range(ROWS)])
    cur.execute("CREATE INDEX byname ON t (name)")
    cur.execute("SELECT COUNT(*) FROM t")
    cur.fetchall()
    return conn


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()[0]


def run_killed(folder, sql, step, reaped=True):
    """The maintenance statement `sql` in a child killed at `step`. Unless `reaped`, the child is
    left a zombie (dead, its locks gone, its process id still taken) and a function returned that
    reaps it."""
    env = dict(os.environ, TRAVO_MAINTENANCE_KILL_AT=step)
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir()), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(folder), sql], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if reaped:
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == -9, err.decode()
        return None
    deadline = time.monotonic() + 60
    while process_state(proc.pid) != "Z":
        assert time.monotonic() < deadline, "the child did not die"
        time.sleep(0.01)

    def reap():
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == -9, err.decode()
    return reap


# "after a quiet write": the writer wrote once while the folder's stamp was settled (it then
# looks for work folders again only once the folder changed), before the maintenance was killed.
# "not reaped": the killed process is a zombie while the writer writes: it still answers to its
# id, though it let go of every lock as it died.
@pytest.mark.parametrize("sql, step, quiet_write, reaped", [
    ("PACK t", "commit", False, True),
    ("REINDEX t", "plan", False, True),
    ("ALTER TABLE t ADD COLUMN extra NUMERIC(3,0)", "plan", False, True),
    ("PACK t", "commit", True, True),
    ("PACK t", "commit", False, False),
    ("CREATE INDEX byid ON t (id)", "plan", False, False),
], ids=["pack", "reindex", "alter", "pack after a quiet write", "pack not reaped",
        "create index not reaped"])
def test_writer_open_before_a_killed_maintenance_keeps_its_row(tmp_path, sql, step, quiet_write,
                                                                reaped):
    conn = make_table(tmp_path)
    if quiet_write:
        time.sleep(2.7)  # past the window in which the folder's stamp cannot tell a change
        conn.cursor().execute("UPDATE t SET id = id WHERE id = 0")
    reap = run_killed(tmp_path, sql, step, reaped)
    try:
        conn.cursor().execute("INSERT INTO t (id, name) VALUES (?, ?)", (999, "n00999"))
        acknowledged = True
    except travo.Error:
        acknowledged = False  # refused, as the table's structure changed under it
    if reap:
        reap()
    conn.close()

    fresh = travo.connect(Database=str(tmp_path), DisablePooling=True, Autocommit=True)
    cur = fresh.cursor()
    cur.execute("SELECT id FROM t WHERE name = 'n00999'")
    assert [int(r[0]) for r in cur.fetchall()] == ([999] if acknowledged else [])
    cur.execute("SELECT COUNT(*) FROM t")
    assert cur.fetchall()[0][0] == ROWS + acknowledged
    # Every tag holds a key per record: the next change is not refused.
    cur.execute("INSERT INTO t (id, name) VALUES (?, ?)", (1000, "n01000"))
    cur.execute("SELECT id FROM t WHERE name >= 'n' ORDER BY name")
    assert [int(r[0]) for r in cur.fetchall()] == (
        list(range(ROWS)) + ([999] if acknowledged else []) + [1000])
    fresh.close()
