"""A transaction is all or nothing across the death of its process: a writer with autocommit off
is killed (SIGKILL) before commit, at seeded moments between the changes of its inserts, updates
and deletes (committed rows too) of an indexed table with a memo, or right after commit returned;
so is an UPDATE or DELETE of many rows outside a transaction, and a commit over several tables
at each of its steps.
Opened again, the table, its memo and index files are the committed ones byte for byte, the
independent reader agrees, every tag finds what a scan finds, and no journal is left."""

import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap

import dbfread
import pytest

import travo
from sqlfolder import folder_bytes, held_open_elsewhere

# Formats with a production index and a memo file of their own.
FORMATS = {"FoxPro2": (".cdx", ".fpt"), "dBaseIV": (".mdx", ".dbt")}
COMMITTED = 24  # rows committed before the transaction


def note(i):
    # Some memo values span several blocks.
    return f"note {i} " + "m" * (i * 37 % 700)


def make_table(folder, fmt, table="t"):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {table} (id NUMERIC(6,0), name CHAR(12), note MEMO)")
    cur.execute(f"CREATE INDEX id ON {table} (id)")
    cur.execute(f"CREATE INDEX name ON {table} (name)")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)",
                    [(i, f"n{i:03}", note(i)) for i in range(COMMITTED)])
    conn.close()
    return {i: (f"n{i:03}", note(i)) for i in range(COMMITTED)}


def changes(seed, rows, table="t", count=14):
    """A seeded list of statements of every kind, and the rows they leave."""
    rng = random.Random(seed)
    rows = dict(rows)
    statements = []
    next_id = 1000
    for _ in range(count):
        kind = rng.choice(["insert", "update", "rekey", "delete"])
        if kind == "insert" or not rows:
            statements.append((f"INSERT INTO {table} VALUES (?, ?, ?)",
                               (next_id, f"x{next_id}", note(next_id))))
            rows[next_id] = (f"x{next_id}", note(next_id))
            next_id += 1
            continue
        key = rng.choice(sorted(rows))
        if kind == "update":
            value = (f"u{key}", note(key + 500))
            statements.append((f"UPDATE {table} SET name = ?, note = ? WHERE id = ?", value + (key,)))
            rows[key] = value
        elif kind == "rekey":
            statements.append((f"UPDATE {table} SET id = ? WHERE id = ?", (next_id, key)))
            rows[next_id] = rows.pop(key)
            next_id += 1
        else:
            statements.append((f"DELETE FROM {table} WHERE id = ?", (key,)))
            del rows[key]
    return statements, rows


def run_writer(folder, fmt, statements, kill_after=None, journal_kill=None, commit=False,
               autocommit=False, commit_kill=None):
    """Runs the statements (with autocommit off unless told) in a child, which kills itself
    after `kill_after` statements, at its `journal_kill`-th journal write, at the step
    `commit_kill` of a commit over several tables, or after commit."""
    code = textwrap.dedent(f"""
        import os, signal, travo
        conn = travo.connect(Database={str(folder)!r}, DBFFormat={fmt!r},
                             Autocommit={autocommit!r})
        cur = conn.cursor()
        for n, (sql, params) in enumerate({statements!r}):
            if n == {kill_after!r}:
                os.kill(os.getpid(), signal.SIGKILL)
            cur.execute(sql, params)
        if {commit!r}:
            conn.commit()
        print("end", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("TRAVO_JOURNAL_KILL_AT", None)
    env.pop("TRAVO_COMMIT_KILL_AT", None)
    if commit_kill is not None:
        env["TRAVO_COMMIT_KILL_AT"] = commit_kill
    if journal_kill is not None:
        env["TRAVO_JOURNAL_KILL_AT"] = str(journal_kill)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == -signal.SIGKILL, result.stderr
    return result.stdout.strip() == "end"


def journals(folder):
    # Table journals and super-journals alike.
    return [p.name for p in folder.iterdir() if p.name.endswith("-journal")]


def check_table(folder, fmt, rows, table="t"):
    """The table reads `rows` through travo (scan and every tag) and through dbfread."""
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"SELECT id, name, note FROM {table}")
    scanned = {int(i): (name, text) for i, name, text in cur.fetchall()}
    assert scanned == rows
    for key, (name, _) in rows.items():
        cur.execute(f"SELECT name FROM {table} WHERE id = ?", (key,))
        assert cur.fetchall() == [(name,)], f"tag id, key {key}"
        cur.execute(f"SELECT id FROM {table} WHERE name = ?", (name,))
        assert [int(i) for (i,) in cur.fetchall()] == [key], f"tag name, key {name}"
    conn.close()
    # dbfread takes the dBase IV memo header otherwise: it reads the memo values of FoxPro
    # only, the dBase IV fields raw (travo's reading above covers the values, and the bytes are
    # compared besides).
    memos = fmt == "FoxPro2"
    records = [{k.upper(): v for k, v in r.items()}
               for r in dbfread.DBF(str(folder / f"{table}.dbf"), encoding="cp1252", load=True,
                                    raw=not memos)]
    if not memos:
        records = [{"ID": r["ID"].decode(), "NAME": r["NAME"].decode().rstrip(), "NOTE": None}
                   for r in records]
    read = {int(r["ID"]): (r["NAME"], r["NOTE"]) for r in records}
    assert read == {key: (name, text if memos else None) for key, (name, text) in rows.items()}


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("moment", ["statement", "journal", "torn journal"])
def test_killed_before_commit_leaves_the_committed_files(tmp_path, fmt, moment):
    rng = random.Random(f"{fmt} {moment}")
    for seed in range(4):
        folder = tmp_path / str(seed)
        folder.mkdir()
        committed = make_table(folder, fmt)
        before = folder_bytes(folder)
        statements, _ = changes(seed, committed)
        if moment == "statement":
            run_writer(folder, fmt, statements, kill_after=rng.randrange(1, len(statements) + 1))
        else:
            # After some journal write: the change it announces has not been made yet.
            ended = run_writer(folder, fmt, statements, journal_kill=rng.randrange(1, 15))
        if moment == "torn journal" and journals(folder) and not ended:
            # The last entry cut short, as by a death while it was being written: its change
            # was never made.
            journal = folder / journals(folder)[0]
            data = journal.read_bytes()
            journal.write_bytes(data[:len(data) - rng.randrange(1, 20)])
        check_table(folder, fmt, committed)
        assert folder_bytes(folder) == before, f"seed {seed}"


def insert_once_rolled_back(folder, fmt, committed):
    """Once the journal is let go: the next writer rolls it back and writes its row."""
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    conn.cursor().execute("INSERT INTO t VALUES (?, ?, ?)", (900, "n900", note(900)))
    conn.close()
    assert not journals(folder)
    check_table(folder, fmt, {**committed, 900: ("n900", note(900))})


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_writer_waits_for_a_dying_writers_journal(tmp_path, fmt):
    # A process lets go of its files one by one as it dies: for a moment its journal is still
    # held while the table is free. A writer that took the table then and wrote would have its
    # change undone by the journal's rollback.
    committed = make_table(tmp_path, fmt)
    statements, _ = changes(7, committed)
    run_writer(tmp_path, fmt, statements, kill_after=len(statements))
    [journal] = journals(tmp_path)
    with held_open_elsewhere(tmp_path / journal):
        conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
        with pytest.raises(travo.OperationalError, match="in use"):
            conn.cursor().execute("INSERT INTO t VALUES (?, ?, ?)", (900, "n900", note(900)))
        conn.close()
    insert_once_rolled_back(tmp_path, fmt, committed)


# How a dying writer's index may be left half written: cut short (a node points past the end), or
# its tree pages written over.
HALF_WRITTEN = {
    "cut short": lambda whole: whole[:len(whole) * 2 // 3],
    "pages written over": lambda whole: whole[:1536] + bytes(len(whole) - 1536),
}


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("how", sorted(HALF_WRITTEN))
def test_an_index_a_dying_writer_left_half_written_is_no_damage(tmp_path, fmt, how):
    # A process lets go of its files one by one as it dies, the index before its journal: for a
    # moment the index may be half written while its journal is still held. That is the
    # journal's to undo: a writer is refused "in use", a reader is not told the index is damaged.
    committed = make_table(tmp_path, fmt)
    statements, _ = changes(7, committed)
    run_writer(tmp_path, fmt, statements, kill_after=len(statements))
    [journal] = journals(tmp_path)
    index = tmp_path / ("t" + FORMATS[fmt][0])
    whole = index.read_bytes()
    with held_open_elsewhere(tmp_path / journal):
        index.write_bytes(HALF_WRITTEN[how](whole))
        conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
        cur = conn.cursor()
        for sql, params in [("SELECT id FROM t WHERE id = ?", (3,)),
                            ("SELECT id FROM t WHERE name >= ? ORDER BY name", ("n",)),
                            ("INSERT INTO t VALUES (?, ?, ?)", (900, "n900", note(900)))]:
            try:
                cur.execute(sql, params).fetchall()
            except travo.OperationalError as e:
                assert "in use" in str(e), sql
        conn.close()
        assert index.stat().st_size == len(HALF_WRITTEN[how](whole))  # nothing written into it
        index.write_bytes(whole)  # as the rollback of its journal would give it back
    insert_once_rolled_back(tmp_path, fmt, committed)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_killed_after_commit_keeps_the_transaction(tmp_path, fmt):
    for seed in range(3):
        folder = tmp_path / str(seed)
        folder.mkdir()
        statements, rows = changes(seed, make_table(folder, fmt))
        run_writer(folder, fmt, statements, commit=True)
        assert journals(folder) == []
        check_table(folder, fmt, rows)


# (format, tables): a commit over them killed at each of its steps. Up to the super-journal's
# deletion every table is rolled back; from there on every table keeps the transaction.
SEVERAL_TABLES = [("FoxPro2", 2), ("dBaseIV", 2), ("FoxPro2", 3)]


def commit_steps(tables):
    before = ["super"] + [f"prepare:{n}" for n in range(1, tables + 1)]
    after = ["commit"] + [f"finish:{n}" for n in range(1, tables + 1)]
    return [(step, False) for step in before] + [(step, True) for step in after]


@pytest.mark.parametrize("fmt,tables", SEVERAL_TABLES)
def test_commit_over_several_tables_killed_at_each_step_is_all_or_nothing(tmp_path, fmt,
                                                                           tables):
    names = [f"t{n}" for n in range(tables)]

    def prepare(folder):
        folder.mkdir()
        lists, rows = [], {}
        for n, name in enumerate(names):
            table_statements, rows[name] = changes(n, make_table(folder, fmt, name), name, 6)
            lists.append(table_statements)
        # The tables' statements interleaved, as a transaction would mix them.
        return [s for group in zip(*lists) for s in group], rows

    reference = tmp_path / "committed"
    statements, rows = prepare(reference)
    run_writer(reference, fmt, statements, commit=True)
    committed = folder_bytes(reference)
    for step, keeps in commit_steps(tables):
        folder = tmp_path / step.replace(":", "-")
        prepare(folder)
        before = folder_bytes(folder)
        assert not run_writer(folder, fmt, statements, commit=True, commit_kill=step), step
        # Up to the commit point a hidden super-journal lists the journals; nobody takes it for
        # a table.
        supers = [p for p in journals(folder) if p.endswith(".super-journal")]
        assert len(supers) == (0 if keeps else 1) and all(p.startswith(".") for p in supers)
        conn = travo.connect(Database=str(folder), DBFFormat=fmt)
        cur = conn.cursor()
        cur.execute(f'SELECT tbl_name FROM "{folder}".sqlite_master')
        assert sorted(n.lower() for (n,) in cur.fetchall()) == names
        conn.close()
        for name in names:
            check_table(folder, fmt, rows[name] if keeps else
                        {i: (f"n{i:03}", note(i)) for i in range(COMMITTED)}, name)
        assert folder_bytes(folder) == (committed if keeps else before), step
        assert journals(folder) == [], step


def test_a_super_journal_no_journal_can_name_goes_at_connect(tmp_path):
    # A commit over several tables refused part-way undoes itself; its process killed after the
    # journals went but before its super-journal did leaves one that no recovery meets.
    make_table(tmp_path, "FoxPro2")
    orphan = tmp_path / ".travo-999999-0BADF00D.super-journal"
    orphan.write_bytes(b"TRVSUPERt.dbf-journal\nu.dbf-journal\n")
    travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2").close()
    assert not orphan.exists()


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("sql", [
    "UPDATE t SET id = id + 100, name = 'z' || name, note = note || 'more' WHERE id % 2 = 0",
    "DELETE FROM t WHERE id % 3 <> 1",
], ids=["update", "delete"])
def test_statement_outside_a_transaction_killed_part_way_leaves_nothing(tmp_path, fmt, sql):
    rng = random.Random(f"{fmt} {sql}")
    for seed in range(3):
        folder = tmp_path / str(seed)
        folder.mkdir()
        committed = make_table(folder, fmt)
        before = folder_bytes(folder)
        # Each of its rows journals its record before changing it: the statement dies part-way.
        ended = run_writer(folder, fmt, [(sql, ())], journal_kill=rng.randrange(1, 8),
                           autocommit=True)
        assert not ended
        check_table(folder, fmt, committed)
        assert folder_bytes(folder) == before, f"seed {seed}"


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_an_update_moving_keys_over_many_index_pages_killed_at_each_journal_write(tmp_path, fmt):
    # The keys of both tags move between leaves all over the trees: the pages the statement
    # changes are held back and written at its end, once the journal holds their old bytes.
    source = tmp_path / "source"
    source.mkdir()
    rows = make_table(source, fmt)
    more = {i: (f"n{i:04}", note(i)) for i in range(COMMITTED, 1500)}
    conn = travo.connect(Database=str(source), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?, ?)",
                              [(i, name, text) for i, (name, text) in more.items()])
    conn.close()
    rows.update(more)
    sql = "UPDATE t SET id = 3000 - id, name = 'z' || name WHERE id % 150 = 7"
    after = {(3000 - i if i % 150 == 7 else i): (("z" + name) if i % 150 == 7 else name, text)
             for i, (name, text) in rows.items()}
    for kill in range(1, 200):
        folder = tmp_path / str(kill)
        shutil.copytree(source, folder)
        before = folder_bytes(folder)
        if run_writer(folder, fmt, [(sql, ())], journal_kill=kill, autocommit=True):
            check_table(folder, fmt, after)
            break
        check_table(folder, fmt, rows)
        assert folder_bytes(folder) == before, f"killed at journal write {kill}"
        shutil.rmtree(folder)
    else:
        pytest.fail("the statement never ended")
    assert kill > 10  # each changed row journals its record first: the kills fell inside


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("how", ["dropped", "files deleted"])
def test_journal_of_a_table_gone_undoes_nothing_in_a_new_one(tmp_path, fmt, how):
    committed = make_table(tmp_path, fmt)
    statements, _ = changes(0, committed)
    run_writer(tmp_path, fmt, statements, journal_kill=10)
    assert journals(tmp_path)
    if how == "files deleted":
        for p in tmp_path.iterdir():
            if not p.name.endswith("-journal"):
                p.unlink()
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    if how == "dropped":
        cur.execute("DROP TABLE t")
    cur.execute("CREATE TABLE t (id NUMERIC(6,0), name CHAR(12), note MEMO)")
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX name ON t (name)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)", [(i, f"new{i}", note(i)) for i in range(3)])
    conn.close()
    assert journals(tmp_path) == []
    check_table(tmp_path, fmt, {i: (f"new{i}", note(i)) for i in range(3)})


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("rebuilt", ["index", "table"])
def test_journal_undoes_nothing_in_a_file_rebuilt_since(tmp_path, fmt, rebuilt):
    """A file put under its name after the writer died inside its transaction (a rebuild whose
    plan was finished late) never held the transaction's changes: the other files are rolled
    back, the new one is left as it was built, not torn by the old file's images and size."""
    index_ext, memo_ext = FORMATS[fmt]
    folder = tmp_path / "db"
    folder.mkdir()
    committed = make_table(folder, fmt)
    # Keys put in one by one leave leaves half full: a rebuild lays the tags out otherwise.
    more = {i: (f"m{i:03}", note(i)) for i in range(100, 400)}
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?, ?)",
                              [(i, name, text) for i, (name, text) in more.items()])
    conn.close()
    committed.update(more)
    # The rebuild, made from the committed files in a folder of its own.
    work = tmp_path / "work"
    work.mkdir()
    for p in folder.iterdir():
        (work / p.name).write_bytes(p.read_bytes())
    conn = travo.connect(Database=str(work), DBFFormat=fmt)
    conn.cursor().execute("REINDEX t" if rebuilt == "index" else "PACK t")
    conn.close()
    files = [f"t{index_ext}"] if rebuilt == "index" else ["t.dbf", f"t{memo_ext}", f"t{index_ext}"]
    made = {name: (work / name).read_bytes() for name in files}
    statements = [("INSERT INTO t VALUES (?, ?, ?)", (i, f"x{i}", note(i)))
                  for i in range(1000, 1060)]
    statements += [("UPDATE t SET name = ?, note = ? WHERE id = ?", (f"u{i}", note(i + 1), i))
                   for i in range(100, 400, 7)]
    assert run_writer(folder, fmt, statements)  # killed before commit
    assert journals(folder)
    for name, data in made.items():
        (folder / f"{name}.new").write_bytes(data)
        os.replace(folder / f"{name}.new", folder / name)
    check_table(folder, fmt, committed)
    assert journals(folder) == []
    assert {name: (folder / name).read_bytes() for name in files} == made


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_connection_open_meanwhile_reads_the_committed_rows(tmp_path, fmt):
    committed = make_table(tmp_path, fmt)
    before = folder_bytes(tmp_path)
    reader = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = reader.cursor()
    cur.execute("SELECT COUNT(*) FROM t")
    assert cur.fetchone()[0] == COMMITTED
    statements, _ = changes(1, committed)
    run_writer(tmp_path, fmt, statements, kill_after=len(statements))
    assert journals(tmp_path)
    # The connection that had the table open before reads it again: the dead writer's changes
    # are rolled back first, and a change of its own starts from the committed rows.
    cur.execute("SELECT id, name, note FROM t")
    assert {int(i): (name, text) for i, name, text in cur.fetchall()} == committed
    assert journals(tmp_path) == []
    assert folder_bytes(tmp_path) == before
    cur.execute("DELETE FROM t WHERE id = 0")
    reader.close()
    del committed[0]
    check_table(tmp_path, fmt, committed)
