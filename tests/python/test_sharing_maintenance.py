"""Maintenance statements beside live writers of other processes. Two processes insert rows into
a table (one under autocommit, one committing after each insert) while a third loops PACK, ALTER
TABLE, ZAP, REINDEX or CREATE and DROP INDEX on it, each for a bounded time. The maintenance
statement holds the table against every writer from before it reads it until its new files are
in place, and one refused "in use" changes nothing: afterwards every acknowledged row is there
(for ZAP, every row whose insert began after the last ZAP returned, and none acknowledged before
that ZAP began), no row is there twice or unasked, the tag answers as a scan does and the folder
connects. Tables whose file is a symbolic link are changed through the link, never forked, and
a writer killed while making its journal leaves nothing over once the journal is recovered."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

import travo

FORMATS = ["dBaseIII", "dBaseIV", "dBaseVII", "FoxPro2", "VisualFoxPro"]
INDEXED = {"dBaseIII": False}  # dBase III tables have no production index
SECONDS = 1.5
IN_USE = "The file is in use"
LIMIT = 30  # seconds a worker goes on at most while waiting for its first success


def connect(folder, **keys):
    return travo.connect(Database=str(folder), DisablePooling=True, **keys)


def connect_beside(folder, **keys):
    """Connects while other processes work on the folder: a table held alone a moment (a rebuilt
    file put in place) may keep the connect out; it tries again."""
    deadline = time.monotonic() + LIMIT
    while True:
        try:
            return connect(folder, **keys)
        except travo.OperationalError as e:
            if "in use" not in str(e) or time.monotonic() > deadline:
                raise
        time.sleep(0.01)


def wait_for(path):
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.005)


def insert_worker(folder, fmt, first, commit_each, go, stop):
    """Inserts rows numbered from `first` until `stop` exists (and one was acknowledged). Gives
    each attempt with the monotonic times it began and ended and whether it was acknowledged."""
    conn = connect_beside(folder, DBFFormat=fmt, Autocommit=not commit_each)
    cur = conn.cursor()
    attempts = []
    wait_for(go)
    deadline = time.monotonic() + LIMIT
    n = first
    while time.monotonic() < deadline:
        if os.path.exists(stop) and any(a[3] for a in attempts):
            break
        began = time.monotonic()
        ok = True
        try:
            cur.execute("INSERT INTO a (id, w) VALUES (?, ?)", (n, n % 1000))
            if commit_each:
                conn.commit()
        except travo.Error:
            ok = False
            if commit_each:
                try:
                    conn.rollback()
                except travo.Error:
                    pass
        attempts.append((n, began, time.monotonic(), ok))
        n += 1
    conn.close()
    return attempts


MAINTENANCE = {
    "pack": lambda step: ["PACK a"],
    "alter": lambda step: ["ALTER TABLE a ADD COLUMN x NUMERIC(3,0)" if step % 2 == 0
                           else "ALTER TABLE a DROP COLUMN x"],
    "zap": lambda step: ["ZAP a"],
    "reindex": lambda step: ["REINDEX a"],
    "index": lambda step: ["CREATE INDEX wtag ON a (w)" if step % 2 == 0
                           else "DROP INDEX wtag ON a"],
}


def maintenance_worker(folder, fmt, kind, go, stop):
    """Loops the maintenance statement for SECONDS (and until one succeeded), then makes `stop`.
    Gives the monotonic times each successful statement began and returned, and the errors."""
    conn = connect_beside(folder, DBFFormat=fmt)
    cur = conn.cursor()
    done, errors = [], {}
    wait_for(go)
    start = time.monotonic()
    step = 0
    while time.monotonic() < start + LIMIT:
        if time.monotonic() > start + SECONDS and done:
            break
        for sql in MAINTENANCE[kind](step):
            began = time.monotonic()
            try:
                cur.execute(sql)
            except travo.Error as e:
                errors[str(e)] = errors.get(str(e), 0) + 1
                continue
            done.append((began, time.monotonic()))
            step += 1
        time.sleep(0.001)
    conn.close()
    pathlib.Path(stop).touch()
    return {"done": done, "errors": errors}


def run_worker(name, *args, module="test_sharing_maintenance"):
    """Runs `module`'s function `name` on `args` in a process of its own (see result_of)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p])
    code = ("import json, sys\n"
            f"import {module} as m\n"
            "print(json.dumps(getattr(m, sys.argv[1])(*json.loads(sys.argv[2]))))\n")
    return subprocess.Popen([sys.executable, "-c", code, name, json.dumps(args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def result_of(proc):
    out, err = proc.communicate(timeout=LIMIT * 3)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def make_table(folder, fmt):
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE a (id NUMERIC(9,0), w NUMERIC(4,0))")
    if INDEXED.get(fmt, True):
        cur.execute("CREATE INDEX id ON a (id)")
    cur.execute("CREATE TABLE other (v NUMERIC(3,0))")
    conn.close()


def ids_read(folder, fmt, reading, query):
    conn = connect(folder, DBFFormat=fmt, IndexOnReading=reading)
    try:
        return [r[0] for r in conn.cursor().execute(query).fetchall()]
    finally:
        conn.close()


# Index statements only where the format has a production index to rebuild.
@pytest.mark.parametrize("fmt, kind", [
    (fmt, kind) for fmt in FORMATS for kind in sorted(MAINTENANCE)
    if INDEXED.get(fmt, True) or kind not in ("reindex", "index")])
def test_maintenance_beside_writers_keeps_every_acknowledged_row(tmp_path, fmt, kind):
    make_table(tmp_path, fmt)
    go, stop = str(tmp_path / "go.flag"), str(tmp_path / "stop.flag")
    folder = str(tmp_path)
    maintainer = run_worker("maintenance_worker", folder, fmt, kind, go, stop)
    writers = [run_worker("insert_worker", folder, fmt, 1, False, go, stop),
               run_worker("insert_worker", folder, fmt, 10_000_000, True, go, stop)]
    pathlib.Path(go).touch()
    maintenance = result_of(maintainer)
    attempts = [a for w in writers for a in result_of(w)]
    assert maintenance["done"], maintenance["errors"]
    # A refused statement was refused before it changed anything: never for what its own earlier
    # success left (a column or tag there already).
    assert all(IN_USE in e for e in maintenance["errors"]), maintenance["errors"]
    acknowledged = [a for a in attempts if a[3]]
    assert acknowledged

    scan = ids_read(folder, fmt, "Local", "SELECT id FROM a")
    assert len(scan) == len(set(scan)), "a row is there twice"
    present = set(scan)
    asked = {a[0] for a in attempts}
    assert present <= asked, sorted(present - asked)[:10]
    if kind == "zap":
        began, returned = maintenance["done"][-1]
        must = {a[0] for a in acknowledged if a[1] > returned}
        gone = {a[0] for a in acknowledged if a[2] < began}
        assert not (present & gone), sorted(present & gone)[:10]
    else:
        must = {a[0] for a in acknowledged}
    lost = must - present
    assert not lost, f"{len(lost)} of {len(must)} acknowledged rows lost: {sorted(lost)[:10]}"

    # The tag answers as the scan does: in its order, and for single keys.
    if INDEXED.get(fmt, True):
        by_tag = ids_read(folder, fmt, "Native", "SELECT id FROM a WHERE id > 0 ORDER BY id")
        assert by_tag == sorted(scan)
        for key in sorted(present)[::max(1, len(present) // 20)]:
            assert ids_read(folder, fmt, "Native", f"SELECT id FROM a WHERE id = {key}") == [key]
    # The folder connects and lists its tables, and no work folder is left.
    conn = connect(folder, DBFFormat=fmt)
    names = {r[0].lower() for r in conn.cursor().execute(
        f'SELECT tbl_name FROM "{folder}".sqlite_master').fetchall()}
    conn.close()
    assert {"a", "other"} <= names
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]


# Tables reached through a symbolic link --------------------------------------------------------

def make_linked_table(folder):
    conn = connect(folder, DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, n INTEGER, note MEMO)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)",
                    [(i, i * 10, f"note {i} " * (i % 4 + 1)) for i in range(1, 9)])
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("DELETE FROM t WHERE id IN (3, 6)")
    conn.close()


def rows_of(folder, table, reading="Native"):
    conn = connect(folder, DBFFormat="VisualFoxPro", IndexOnReading=reading)
    try:
        cur = conn.cursor()
        rows = [list(r) for r in cur.execute(f"SELECT * FROM {table} ORDER BY id").fetchall()]
        for row in rows:  # every key is found through the tag
            assert cur.execute(f"SELECT count(*) FROM {table} WHERE id = ?",
                               (row[0],)).fetchone()[0] == 1
        return rows
    finally:
        conn.close()


THROUGH_LINK = {
    "update": ("UPDATE {t} SET n = n + 1, note = 'changed' WHERE id = 2",
               lambda rows: [[r[0], r[1] + 1, "changed"] + r[3:] if r[0] == 2 else r
                             for r in rows]),
    "pack": ("PACK {t}", lambda rows: rows),
    "alter": ("ALTER TABLE {t} ADD COLUMN x NUMERIC(3,0)", lambda rows: [r + [None] for r in rows]),
    "zap": ("ZAP {t}", lambda rows: []),
    "reindex": ("REINDEX {t}", lambda rows: rows),
}


def linked_layout(tmp_path, layout):
    """The folder a connection opens, the folder and name of the table file the statement
    changes, and the name the statement uses; the links made point at that file."""
    folder = tmp_path / "folder"
    folder.mkdir()
    if layout == "table outside":
        home = tmp_path / "elsewhere"
        home.mkdir()
        make_linked_table(home)
        os.symlink(home / "t.dbf", folder / "t.dbf")
        return folder, home, "t", "t"
    if layout == "table inside":
        make_linked_table(folder)
        os.symlink("t.dbf", folder / "u.dbf")
        return folder, folder, "t", "u"
    # The memo and index files are links to files of the table's folder under other names.
    make_linked_table(folder)
    for ext in ("fpt", "cdx"):
        os.rename(folder / f"t.{ext}", folder / f"store.{ext}.bin")
        os.symlink(f"store.{ext}.bin", folder / f"t.{ext}")
    return folder, folder, "t", "t"


def links_of(folder):
    return {p.name: os.readlink(p) for p in folder.iterdir() if p.is_symlink()}


@pytest.mark.parametrize("layout", ["table outside", "table inside", "companions"])
@pytest.mark.parametrize("statement", sorted(THROUGH_LINK))
def test_a_statement_through_a_link_changes_the_target_and_keeps_the_link(tmp_path, layout,
                                                                         statement):
    folder, home, table, name = linked_layout(tmp_path, layout)
    before = rows_of(home, table)
    links = links_of(folder)
    files = sorted(p.name for p in folder.iterdir())
    sql, expect = THROUGH_LINK[statement]
    conn = connect(folder, DBFFormat="VisualFoxPro")
    conn.cursor().execute(sql.format(t=name))
    conn.close()
    # The links are links still, to the same files, and no file of the table forked beside them.
    assert links_of(folder) == links
    assert sorted(p.name for p in folder.iterdir()) == files
    expected = expect(before)
    assert rows_of(home, table) == expected
    assert rows_of(home, table, "Local") == expected
    assert rows_of(folder, name) == expected


def test_drop_table_through_a_link_drops_the_target_and_the_link(tmp_path):
    folder, home, table, name = linked_layout(tmp_path, "table outside")
    conn = connect(folder, DBFFormat="VisualFoxPro")
    conn.cursor().execute("DROP TABLE t")
    conn.close()
    assert list(folder.iterdir()) == [] and list(home.iterdir()) == []


def test_a_companion_linked_outside_the_folder_is_refused_and_left_alone(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    make_linked_table(folder)
    store = tmp_path / "store"
    store.mkdir()
    os.rename(folder / "t.fpt", store / "t.fpt")
    os.symlink(store / "t.fpt", folder / "t.fpt")
    before = {p: p.read_bytes() for p in [folder / "t.dbf", store / "t.fpt", folder / "t.cdx"]}
    conn = connect(folder, DBFFormat="VisualFoxPro")
    with pytest.raises(travo.OperationalError, match="symbolic link.*outside the folder"):
        conn.cursor().execute("PACK t")
    conn.close()
    assert (folder / "t.fpt").is_symlink()
    assert {p: p.read_bytes() for p in before} == before
    assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]


# What a writer killed while making its journal leaves ------------------------------------------

@pytest.mark.parametrize("left", ["draft alone", "draft beside its journal"])
def test_recovery_leaves_no_journal_draft(tmp_path, left):
    folder = tmp_path
    conn = connect(folder, DBFFormat="FoxPro2")
    conn.cursor().execute("CREATE TABLE t (id NUMERIC(5,0))")
    conn.cursor().executemany("INSERT INTO t VALUES (?)", [(i,) for i in range(5)])
    conn.close()
    journal = folder / "t.dbf-journal"
    if left == "draft alone":
        # Killed between making the draft and linking it into place.
        (folder / "t.dbf-journal.new").write_bytes(b"TRVJRNL1")
    else:
        # Killed between linking the journal into place and removing the draft: the two names
        # are one file, the journal of a transaction that changed a row.
        code = ("import travo\n"
                f"conn = travo.connect(Database={str(folder)!r}, DBFFormat='FoxPro2', "
                "Autocommit=False)\n"
                "conn.cursor().execute('UPDATE t SET id = 99 WHERE id = 1')\n")
        env = dict(os.environ, TRAVO_JOURNAL_KILL_AT="2")
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)
        assert proc.returncode < 0, proc.stderr
        assert journal.exists()
        os.link(journal, folder / "t.dbf-journal.new")
    conn = connect(folder, DBFFormat="FoxPro2")
    ids = sorted(r[0] for r in conn.cursor().execute("SELECT id FROM t").fetchall())
    conn.close()
    assert ids == [0, 1, 2, 3, 4]
    assert sorted(p.name for p in folder.iterdir() if "journal" in p.name) == []
