"""A writer killed inside a statement that changes an index, beside other writers of the folder:
the next connection rolls its journal back to an index that opens and agrees with the table, and
REINDEX rebuilds the tags of a table whose tree is damaged from the tag definitions alone.

The writer's rollback journal must hold the index file as it was when the statement started,
also when other processes wrote the file while this connection kept it open, idle, between its
statements. A file whose journal lacks what it needs (such a journal, written before that held)
must be refused as damaged when it is opened, and come back whole through REINDEX."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import travo
from conftest import FIXTURES

# The formats with a production index, and its extension and the memo file's.
FORMATS = {"dBaseIV": (".mdx", ".dbt"), "dBaseVII": (".mdx", ".dbt"),
           "FoxPro2": (".cdx", ".fpt"), "VisualFoxPro": (".cdx", ".fpt")}


def connect(folder, fmt, **keys):
    return travo.connect(Database=str(folder), DBFFormat=fmt, DisablePooling=True, **keys)


def name_of(i, round_=0):
    # Not in id order: keys land all over the name tag and split its pages there.
    return f"n{(i * 7919 + round_ * 104729) % 100003:06d}_{round_}_{i}"


def assert_tags_agree_with_scan(folder, fmt, table, columns):
    """Every tag on `columns` finds, over a range and in order, exactly what a scan finds."""
    conn = connect(folder, fmt)
    try:
        cur = conn.cursor()
        for column in columns:
            cur.execute(f"SELECT {column} FROM {table}")
            scanned = sorted(v for (v,) in cur.fetchall() if v is not None)
            low = "''" if isinstance(scanned[0] if scanned else "", str) else "-1e18"
            cur.execute(f"SELECT {column} FROM {table} WHERE {column} >= {low} ORDER BY {column}")
            assert [v for (v,) in cur.fetchall()] == scanned, f"tag {column}"
            for value in scanned[:: max(1, len(scanned) // 25)]:
                cur.execute(f"SELECT COUNT(*) FROM {table} WHERE {column} = ?", (value,))
                assert cur.fetchone()[0] == scanned.count(value), f"tag {column}, {value!r}"
    finally:
        conn.close()


def run_child(folder, fmt, code):
    """Runs `code` (with conn, cur connected to the folder) in another process."""
    script = textwrap.dedent(f"""
        import travo
        conn = travo.connect(Database={str(folder)!r}, DBFFormat={fmt!r}, Autocommit=True,
                             DisablePooling=True)
        cur = conn.cursor()
    """) + textwrap.dedent(code)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr


def copy_files(folder, target, table, fmt):
    """The table's files as they are now: what a process killed at this moment leaves."""
    index, memo = FORMATS[fmt]
    target.mkdir()
    for suffix in (".dbf", ".dbf-journal", memo, index):
        source = folder / f"{table}{suffix}"
        if source.exists():
            shutil.copyfile(source, target / source.name)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_statement_after_others_grew_the_index_journals_the_size_they_left(tmp_path, fmt):
    folder = tmp_path / "db"
    folder.mkdir()
    conn = connect(folder, fmt, Autocommit=False)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9,0), name CHAR(40), note MEMO)")
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX name ON t (name)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)",
                    [(i, name_of(i), f"memo {i}") for i in range(40)])
    conn.commit()
    # This connection keeps the files open, idle, while another process adds many pages to
    # the index.
    cur.execute("INSERT INTO t VALUES (?, ?, ?)", (5000, name_of(5000), "m"))
    conn.commit()
    run_child(folder, fmt, """
        cur.executemany("INSERT INTO t VALUES (?, ?, ?)",
                        [(i, f"{i * 7919 % 100003:06d}" + "x" * 30, "m") for i in range(40, 900)])
    """)
    # A transaction that changes keys, killed before it ends (its files copied as they stand).
    cur.execute("INSERT INTO t VALUES (?, ?, ?)", (5001, name_of(5001), "m"))
    cur.execute("UPDATE t SET name = ? || name WHERE id < 30", ("u",))
    copy_files(folder, tmp_path / "killed", "t", fmt)
    conn.rollback()
    conn.close()

    killed = tmp_path / "killed"
    assert (killed / "t.dbf-journal").exists()
    conn = connect(killed, fmt)
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*), SUM(CASE WHEN name LIKE 'u%' THEN 1 ELSE 0 END) FROM t")
    assert cur.fetchone() == (901, 0)
    conn.close()
    assert not (killed / "t.dbf-journal").exists()
    assert_tags_agree_with_scan(killed, fmt, "t", ("id", "name"))
