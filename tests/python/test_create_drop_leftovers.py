"""What CREATE TABLE and DROP TABLE leave in a folder. A table whose memo file is missing (left by
another program, or an older version) can be dropped, and its name made again; a CREATE TABLE
killed at any step of putting its files in place leaves a folder that connects, with the table
whole or not there at all, and no file of it left over."""

import os
import signal
import subprocess
import sys

import pytest

import travo
from conftest import build_dir

MEMO_EXT = {"dBaseIII": ".dbt", "dBaseIV": ".dbt", "dBaseVII": ".dbt", "FoxPro2": ".fpt",
            "VisualFoxPro": ".fpt"}
# A key where the format has an index to keep it (dBase III has none: the clause is refused).
def columns(fmt):
    return "(id NUMERIC(9,0), note MEMO)" if fmt == "dBaseIII" else \
        "(id NUMERIC(9,0) PRIMARY KEY, note MEMO)"


def connect(folder, **keys):
    return travo.connect(Database=str(folder), DisablePooling=True, **keys)


def make_tables(folder, fmt):
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t {columns(fmt)}")
    cur.execute("INSERT INTO t VALUES (1, 'one')")
    cur.execute("CREATE TABLE other (v NUMERIC(3,0))")
    cur.execute("INSERT INTO other VALUES (7)")
    conn.commit()
    conn.close()


def files_of(folder, stem):
    return sorted(n for n in os.listdir(folder) if n.lower().split(".")[0] == stem)


@pytest.mark.parametrize("fmt", list(MEMO_EXT))
@pytest.mark.parametrize("keys", [{"IgnoreBrokenTables": True}, {"IgnoreMetadataErrors": True}],
                         ids=["broken", "metadata"])
def test_drop_table_missing_its_memo_file(tmp_path, fmt, keys):
    make_tables(tmp_path, fmt)
    os.remove(tmp_path / ("t" + MEMO_EXT[fmt]))
    # The table stops a plain connect, as any table that cannot be opened whole does.
    with pytest.raises(travo.OperationalError, match=r"t\.(dbt|fpt)"):
        connect(tmp_path)
    conn = connect(tmp_path, DBFFormat=fmt, **keys)
    cur = conn.cursor()
    cur.execute("DROP TABLE t")
    assert files_of(tmp_path, "t") == []
    cur.execute(f"CREATE TABLE t {columns(fmt)}")
    cur.execute("INSERT INTO t VALUES (2, 'two')")
    conn.commit()
    conn.close()
    conn = connect(tmp_path)
    cur = conn.cursor()
    assert cur.execute("SELECT id, note FROM t").fetchall() == [(2, "two")]
    assert cur.execute("SELECT v FROM other").fetchall() == [(7,)]
    conn.close()


def test_drop_table_if_exists_missing_its_memo_file(tmp_path):
    make_tables(tmp_path, "FoxPro2")
    os.remove(tmp_path / "t.fpt")
    conn = connect(tmp_path, IgnoreBrokenTables=True)
    conn.cursor().execute("DROP TABLE IF EXISTS t")
    conn.close()
    assert files_of(tmp_path, "t") == []
    connect(tmp_path).close()


CHILD = """
import sys, travo
conn = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2], DisablePooling=True)
conn.cursor().execute(sys.argv[3])
conn.close()
print("done", flush=True)
"""

STEPS = ["build", "backup", "plan", "commit", "commit:2", "placed", "done"]


def run_killed(folder, fmt, sql, step):
    """Runs the statement in a child that kills itself at `step`; True when it was killed."""
    env = dict(os.environ, TRAVO_MAINTENANCE_KILL_AT=step)
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir()), env.get("PYTHONPATH", "")])
    child = subprocess.run([sys.executable, "-c", CHILD, str(folder), fmt, sql], env=env,
                           capture_output=True, timeout=60)
    assert child.returncode in (0, -signal.SIGKILL), child.stderr.decode()
    return child.returncode != 0


@pytest.mark.parametrize("fmt", ["dBaseIII", "dBaseIV", "FoxPro2"])
@pytest.mark.parametrize("step", STEPS)
def test_create_table_killed_while_putting_its_files_in_place(tmp_path, fmt, step):
    make_tables(tmp_path, fmt)
    before = sorted(os.listdir(tmp_path))
    killed = run_killed(tmp_path, fmt, f"CREATE TABLE n {columns(fmt)}", step)
    # The memo and index files go in place before the table file: without a second one of them
    # ("commit:2") a dBase III table without index is put in place whole before that step.
    assert killed or (step == "commit:2" and fmt == "dBaseIII")
    conn = connect(tmp_path, DBFFormat=fmt)  # finishes or clears what the child left
    cur = conn.cursor()
    assert cur.execute("SELECT v FROM other").fetchall() == [(7,)]
    assert cur.execute("SELECT id, note FROM t").fetchall() == [(1, "one")]
    names = sorted(os.listdir(tmp_path))
    made = files_of(tmp_path, "n")
    assert sorted(set(names) - set(made)) == before, names
    if made:
        # Once the renames began, the table is finished whole.
        assert "n.dbf" in made and "n" + MEMO_EXT[fmt] in made, made
        cur.execute("INSERT INTO n VALUES (3, 'three')")
        assert cur.execute("SELECT id, note FROM n").fetchall() == [(3, "three")]
    else:
        assert step in ("build", "backup"), names
        cur.execute(f"CREATE TABLE n {columns(fmt)}")
    conn.commit()
    conn.close()
    conn = connect(tmp_path)
    assert len(conn.cursor().execute("SELECT * FROM n").fetchall()) == (1 if made else 0)
    conn.close()


@pytest.mark.parametrize("fmt", ["dBaseIII", "FoxPro2"])
def test_drop_table_whose_memo_file_went_after_connect(tmp_path, fmt):
    make_tables(tmp_path, fmt)
    conn = connect(tmp_path, DBFFormat=fmt)
    cur = conn.cursor()
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 1
    os.remove(tmp_path / ("t" + MEMO_EXT[fmt]))
    cur.execute("DROP TABLE t")
    assert files_of(tmp_path, "t") == []
    cur.execute(f"CREATE TABLE t {columns(fmt)}")
    conn.close()
    connect(tmp_path).close()


@pytest.mark.parametrize("sql", [
    "CREATE TABLE n (id NUMERIC(9,0), note MEMO, wide CHAR(300))",
    "CREATE TABLE n AS SELECT id, note, abs(-9223372036854775807 - 1) AS x FROM t",
], ids=["field", "rows"])
def test_refused_create_table_leaves_no_file(tmp_path, sql):
    make_tables(tmp_path, "FoxPro2")
    before = sorted(os.listdir(tmp_path))
    conn = connect(tmp_path, DBFFormat="FoxPro2")
    with pytest.raises(travo.Error):
        conn.cursor().execute(sql)
    assert sorted(os.listdir(tmp_path)) == before
    conn.cursor().execute(f"CREATE TABLE n {columns('FoxPro2')}")
    conn.close()
    connect(tmp_path).close()
