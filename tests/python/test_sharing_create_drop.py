"""CREATE TABLE and DROP TABLE beside other processes. One process loops CREATE TABLE and DROP
TABLE of a table with a memo file under new names while others connect to the folder and count a
table's rows, or insert into the names before they exist; or four processes run CREATE TABLE IF
NOT EXISTS on the same names and insert a row each. No process ever sees a table whose files are
not whole, a CREATE refused or beaten leaves no file of its own and touches none of the winner's,
and afterwards every connect to the folder works and every table there reads whole."""

import os
import pathlib
import time

import pytest

import travo
from test_sharing_maintenance import IN_USE, LIMIT, connect, result_of, run_worker, wait_for

FORMATS = ["dBaseIII", "dBaseIV", "dBaseVII", "FoxPro2", "VisualFoxPro"]
MEMO_EXT = {"dBaseIII": ".dbt", "dBaseIV": ".dbt", "dBaseVII": ".dbt", "FoxPro2": ".fpt",
            "VisualFoxPro": ".fpt"}
SECONDS = 1.5
MODULE = "test_sharing_create_drop"  # the workers run this module's functions
COLUMNS = "(id NUMERIC(9,0), note MEMO)"


def count_error(errors, e):
    errors[str(e)] = errors.get(str(e), 0) + 1


def roll_back(conn):
    """Ends the transaction a statement failed in, as a client does before it goes on."""
    try:
        conn.rollback()
    except travo.Error:
        pass


def make_base(folder, fmt):
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE base (id NUMERIC(9,0), note MEMO)")
    cur.executemany("INSERT INTO base VALUES (?, ?)", [(i, f"note {i}") for i in range(5)])
    conn.commit()
    conn.close()


def write_progress(folder, n):
    """Tells the other workers the number of the name made last (renamed into place whole)."""
    temp = os.path.join(folder, f"progress.{os.getpid()}")
    with open(temp, "w") as f:
        f.write(str(n))
    os.replace(temp, os.path.join(folder, "progress"))


def read_progress(folder):
    try:
        with open(os.path.join(folder, "progress")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return -1


def create_drop_worker(folder, fmt, go, stop):
    """Creates t<n>, writes a row into it and drops it, with n counting up, for SECONDS; then
    makes `stop`. A DROP refused while another process has the table open is tried again. Gives
    the tables made and dropped and the errors of each statement."""
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    wait_for(go)
    made, dropped = 0, 0
    errors = {"create": {}, "insert": {}, "drop": {}}
    deadline = time.monotonic() + SECONDS
    n = 0
    while time.monotonic() < deadline:
        name = f"t{n}"
        n += 1
        try:
            cur.execute(f"CREATE TABLE {name} {COLUMNS}")
        except travo.Error as e:
            count_error(errors["create"], e)
            continue
        made += 1
        write_progress(folder, n - 1)
        try:
            cur.execute(f"INSERT INTO {name} VALUES (?, ?)", (n, "made here"))
            conn.commit()
        except travo.Error as e:
            roll_back(conn)
            count_error(errors["insert"], e)
        give_up = time.monotonic() + LIMIT
        while True:
            try:
                cur.execute(f"DROP TABLE {name}")
                dropped += 1
                break
            except travo.Error as e:
                count_error(errors["drop"], e)
                if IN_USE not in str(e) or time.monotonic() > give_up:
                    break
            time.sleep(0.002)
    conn.close()
    pathlib.Path(stop).touch()
    return {"made": made, "dropped": dropped, "errors": errors}


def count_worker(folder, go, stop):
    """Connects, counts the rows of `base` and closes, until `stop` exists (and once at
    least). Gives the rounds done and the failures."""
    wait_for(go)
    rounds, failures = 0, {}
    deadline = time.monotonic() + LIMIT
    while (rounds == 0 or not os.path.exists(stop)) and time.monotonic() < deadline:
        try:
            conn = connect(folder)
            try:
                if conn.cursor().execute("SELECT COUNT(*) FROM base").fetchone()[0] != 5:
                    count_error(failures, "wrong count")
            finally:
                conn.close()
            rounds += 1
        except travo.Error as e:
            count_error(failures, e)
    return {"rounds": rounds, "failures": failures}


def early_insert_worker(folder, fmt, go, stop):
    """Inserts into the name the creating process makes next, before it exists, and into the
    one it made last, until `stop` exists. Gives the inserts acknowledged and the errors; a
    table that is not there (yet, or any more) is no error here."""
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    wait_for(go)
    done, errors = 0, {}
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(stop) and time.monotonic() < deadline:
        last = read_progress(folder)
        for n in (last + 1, last):
            if n < 0:
                continue
            step = "insert"
            try:
                cur.execute(f"INSERT INTO t{n} VALUES (?, ?)", (-n, "early"))
                step = "commit"
                conn.commit()
                done += 1
            except travo.Error as e:
                roll_back(conn)
                text = str(e)
                if "no such table" in text or IN_USE in text:
                    continue
                count_error(errors, f"{step}: {e}")
    conn.close()
    return {"done": done, "failures": errors}


NAMES = 12


def if_not_exists_worker(folder, fmt, me, go):
    """For each of NAMES names: CREATE TABLE IF NOT EXISTS, then inserts its own row (tried
    again while another process holds the table). Gives the errors."""
    conn = connect(folder, DBFFormat=fmt)
    cur = conn.cursor()
    wait_for(go)
    errors = {}
    for n in range(NAMES):
        try:
            cur.execute(f"CREATE TABLE IF NOT EXISTS c{n} {COLUMNS}")
        except travo.Error as e:
            count_error(errors, f"create: {e}")
            continue
        give_up = time.monotonic() + LIMIT
        while True:
            try:
                cur.execute(f"INSERT INTO c{n} VALUES (?, ?)", (me, f"from {me}"))
                conn.commit()
                break
            except travo.Error as e:
                roll_back(conn)
                if IN_USE not in str(e) or time.monotonic() > give_up:
                    count_error(errors, f"insert: {e}")
                    break
            time.sleep(0.002)
    conn.close()
    return {"errors": errors}


def check_folder_whole(folder, fmt, keep=()):
    """Every table file left has its memo file, the folder connects and every table reads;
    nothing is left beside the tables but the tables named in `keep`, `base` and the workers'
    own files."""
    memo = MEMO_EXT[fmt]
    names = sorted(os.listdir(folder))
    tables = [n[:-4] for n in names if n.lower().endswith(".dbf")]
    for t in tables:
        assert os.path.exists(os.path.join(folder, t + memo)), (t, names)
    assert sorted(t.lower() for t in tables) == sorted(["base", *keep]), names
    stray = [n for n in names if n.lower()[:-4] not in ("base", *keep)
             and n not in ("go.flag", "stop.flag", "progress")]
    assert not stray, names
    conn = connect(folder)
    cur = conn.cursor()
    for t in tables:
        cur.execute(f"SELECT COUNT(*), MAX(LENGTH(note)) FROM {t}").fetchone()
    assert cur.execute("SELECT COUNT(*) FROM base").fetchone()[0] == 5
    conn.close()


# The processes beside the one that creates and drops: each connects, counts and closes, or
# inserts into the names before they exist. Their failures are what count_worker and
# early_insert_worker give.
NEIGHBOURS = {
    "connects": lambda folder, fmt, go, stop: ("count_worker", folder, go, stop),
    "early_inserts": lambda folder, fmt, go, stop: ("early_insert_worker", folder, fmt, go, stop),
}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("neighbour", list(NEIGHBOURS))
def test_create_and_drop_beside_other_processes(tmp_path, fmt, neighbour):
    make_base(tmp_path, fmt)
    go, stop = str(tmp_path / "go.flag"), str(tmp_path / "stop.flag")
    creator = run_worker("create_drop_worker", str(tmp_path), fmt, go, stop, module=MODULE)
    others = [run_worker(*NEIGHBOURS[neighbour](str(tmp_path), fmt, go, stop), module=MODULE)
              for _ in range(2)]
    pathlib.Path(go).touch()
    made = result_of(creator)
    results = [result_of(o) for o in others]
    assert made["made"] > 0 and made["dropped"] == made["made"], made
    assert not made["errors"]["create"], made["errors"]
    # A reader beside it may keep the writer out of the memo file a moment, or the table file.
    assert all(IN_USE in e for e in made["errors"]["insert"]), made["errors"]
    assert all(IN_USE in e for e in made["errors"]["drop"]), made["errors"]
    for r in results:
        assert not r["failures"], r
    check_folder_whole(tmp_path, fmt)


@pytest.mark.parametrize("fmt", FORMATS)
def test_create_if_not_exists_race(tmp_path, fmt):
    make_base(tmp_path, fmt)
    go = str(tmp_path / "go.flag")
    workers = [run_worker("if_not_exists_worker", str(tmp_path), fmt, me, go, module=MODULE)
               for me in range(4)]
    pathlib.Path(go).touch()
    results = [result_of(w) for w in workers]
    for r in results:
        assert not r["errors"], r
    keep = [f"c{n}" for n in range(NAMES)]
    check_folder_whole(tmp_path, fmt, keep)
    conn = connect(tmp_path)
    cur = conn.cursor()
    for t in keep:
        got = sorted(r[0] for r in cur.execute(f"SELECT id FROM {t}").fetchall())
        assert got == [0, 1, 2, 3], (t, got)
    conn.close()
