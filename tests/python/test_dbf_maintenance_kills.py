"""Maintenance statements killed part-way. A child process runs PACK, ALTER TABLE, REINDEX,
CREATE INDEX or DROP INDEX on a FoxPro table with a memo file and an index, and is killed with
SIGKILL at seeded random moments and at each named step of putting the new files in place
(TRAVO_MAINTENANCE_KILL_AT). The folder is then opened again: it lists its own tables and no
other, no rebuilt copy is left beside them, and the table is whole as it was or as the statement
left it, never a mix: its records, its memo values (read by travo and by dbfread) and every
tag's keys (read by XBase::Index) agree with a scan of the table file."""

import fcntl
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbfread
import pytest
import travo

import dbfbytes
from conftest import ROOT, build_dir

ROWS = 2000
KILLS = 6
STEPS = ["build", "backup", "plan", "commit", "commit:2", "patch", "placed", "done"]


def row(i):
    return (f"n{i:05d}", f"c{(i * 7919) % 1000:03d}", f"memo {i} " * (1 + i % 5))


def deleted(i):
    return i % 7 == 3


def make_folder(folder, indexed):
    conn = travo.connect(Database=str(folder), DBFFormat="FoxPro2")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (NAME CHAR(12), CODE CHAR(6), NOTE MEMO)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)", [row(i) for i in range(ROWS)])
    if indexed:
        cur.execute("CREATE INDEX byname ON t (NAME)")
    cur.execute("DELETE FROM t WHERE NAME IN (%s)" %
                ", ".join(f"'{row(i)[0]}'" for i in range(ROWS) if deleted(i)))
    cur.execute("CREATE TABLE other (A CHAR(3))")
    conn.commit()
    conn.close()


@pytest.fixture(scope="module")
def bases(tmp_path_factory):
    folders = {}
    for name, indexed in [("indexed", True), ("plain", False)]:
        folder = tmp_path_factory.mktemp(name)
        make_folder(folder, indexed)
        folders[name] = folder
    return folders


class Case:
    """A statement, the folder it runs on, and the table before and after: its fields, which of
    its records are kept (all, the live ones, none), and its tags."""

    def __init__(self, sql, base, new_fields=None, records="all", tags=("BYNAME",),
                 new_tags=None):
        self.sql = sql
        self.base = base
        self.old = (("NAME", "CODE", "NOTE"), "all", frozenset(tags))
        self.new = (tuple(new_fields or self.old[0]), records,
                    frozenset(tags if new_tags is None else new_tags))

    def __repr__(self):
        return self.sql


CASES = [
    Case("PACK t", "indexed", records="live"),
    Case("ZAP t", "indexed", records="none"),
    Case("ALTER TABLE t ADD COLUMN EXTRA NUMERIC(4,0)", "indexed",
         new_fields=("NAME", "CODE", "NOTE", "EXTRA")),
    Case("REINDEX t", "indexed"),
    Case("CREATE INDEX bycode ON t (CODE)", "indexed", new_tags=("BYNAME", "BYCODE")),
    Case("CREATE INDEX byname ON t (NAME)", "plain", tags=(), new_tags=("BYNAME",)),
    Case("DROP INDEX byname ON t", "indexed", new_tags=()),
]

CHILD = """
import sys, time, travo
conn = travo.connect(Database=sys.argv[1])
cur = conn.cursor()
print("ready", flush=True)
started = time.monotonic()
cur.execute(sys.argv[2])
conn.commit()
print(time.monotonic() - started, flush=True)
conn.close()
"""


def run_child(folder, sql, kill_at=None, delay=None):
    """Runs the statement in a child; kills it after `delay` seconds, or lets it kill itself
    at the step `kill_at`. The seconds the statement took, None when the child was killed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir()), env.get("PYTHONPATH", "")])
    env.pop("TRAVO_MAINTENANCE_KILL_AT", None)
    if kill_at is not None:
        env["TRAVO_MAINTENANCE_KILL_AT"] = kill_at
    # stdout is read through its one buffered reader only: a readline() may already hold the
    # line printed after "ready", which a read of the pipe underneath it would never see.
    # stderr goes to a file, so that no pipe the parent is not reading can fill and stall it.
    with tempfile.TemporaryFile() as errors:
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(folder), sql], env=env,
                                 stdout=subprocess.PIPE, stderr=errors)
        try:
            ready = child.stdout.readline()
            if ready == b"ready\n" and delay is not None:
                time.sleep(delay)
                child.send_signal(signal.SIGKILL)
            child.wait(timeout=120)
            out = ready + child.stdout.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        errors.seek(0)
        err = errors.read().decode(errors="replace")
    assert out.startswith(b"ready\n"), err
    assert child.returncode in (0, -signal.SIGKILL), err
    return float(out[len(b"ready\n"):]) if child.returncode == 0 else None


def xbase(*args):
    proc = subprocess.run(["perl", *map(str, args)], capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout.decode().splitlines()


def cdx_tags(path):
    script = ("$i = XBase::Index->new($ARGV[0], type => 'C') or die XBase::Index->errstr; "
              "print \"$_\\n\" for $i->tags")
    return frozenset(t.upper() for t in xbase("-MXBase::Index", "-e", script, path))


def cdx_keys(path, tag):
    entries = [line.split(" ") for line in xbase(ROOT / "tests" / "tools" / "xbase_keys.pl",
                                                 path, tag)]
    return [(int(recno), bytes.fromhex(key)) for recno, key in entries]


def expected_records(kept):
    return [(row(i)[0], row(i)[1], deleted(i)) for i in range(ROWS)
            if kept == "all" or (kept == "live" and not deleted(i))]


def check_folder(folder, case):
    """The folder after the kill: (state) 'old' or 'new'; fails on anything else."""
    conn = travo.connect(Database=str(folder))
    try:
        cur = conn.cursor()
        cur.execute("SELECT name FROM pragma_table_list WHERE schema = ? AND type = 'virtual'",
                    (str(folder),))
        assert sorted(n.lower() for (n,) in cur.fetchall()) == ["other", "t"]

        table = dbfbytes.read_table((folder / "t.dbf").read_bytes())
        fields = tuple(f.name.decode() for f in table.fields)
        indexed = bool(table.table_flags & 0x01)
        # Only the tables' own files: no rebuilt copy, work folder or backup is left.
        files = {"other.dbf", "t.dbf", "t.fpt"} | ({"t.cdx"} if indexed else set())
        assert sorted(p.name for p in folder.iterdir()) == sorted(files)

        by_name = {f.name.decode(): f for f in table.fields}
        scan = [(r[by_name["NAME"].offset:][:12], r[by_name["CODE"].offset:][:6], r[0] == 0x2A)
                for r in table.records]
        records = [(n.rstrip(b" ").decode(), c.rstrip(b" ").decode(), d) for n, c, d in scan]
        tags = cdx_tags(folder / "t.cdx") if indexed else frozenset()
        kept = next((k for k in ("all", "live", "none") if records == expected_records(k)), None)
        state = (fields, kept, tags)
        assert state in (case.old, case.new), state

        # Every tag holds one key per record, the field's bytes, in key order.
        for tag in tags:
            keys = cdx_keys(folder / "t.cdx", tag)
            field = by_name["NAME" if tag == "BYNAME" else "CODE"]
            want = sorted((n + 1, bytes(r[field.offset:field.offset + field.length]).rstrip(b" \0"))
                          for n, r in enumerate(table.records))
            assert sorted(keys) == want, tag
            assert [k for _, k in keys] == sorted(k for _, k in keys), tag

        live = [row(i) for i in range(ROWS) if kept != "none" and not deleted(i)]
        cur.execute("SELECT NAME, CODE, NOTE FROM t")
        assert [(n.rstrip(), c.rstrip(), note) for n, c, note in cur.fetchall()] == live
        # Through the tag where there is one.
        for i in (3, 10, ROWS - 1):
            cur.execute("SELECT COUNT(*) FROM t WHERE NAME = ?", (row(i)[0],))
            assert cur.fetchone() == (0 if deleted(i) or kept == "none" else 1,)
        read = dbfread.DBF(str(folder / "t.dbf"), encoding="cp1252", load=True)
        assert [(r["NAME"], r["CODE"], r["NOTE"]) for r in read.records] == live
        return "new" if state == case.new else "old"
    finally:
        conn.close()


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_a_killed_statement_leaves_the_old_table_or_the_new(bases, tmp_path, case):
    base = bases[case.base]
    # How long the statement takes, for the random moments to fall inside it.
    probe = tmp_path / "probe"
    shutil.copytree(base, probe)
    took = run_child(probe, case.sql)
    assert check_folder(probe, case) == "new"

    rng = random.Random(f"{case.sql}")
    moments = [("step", step) for step in STEPS] + \
              [("delay", rng.uniform(0.0, took)) for _ in range(KILLS)]
    killed_at = set()
    for n, (kind, moment) in enumerate(moments):
        folder = tmp_path / f"run{n}"
        shutil.copytree(base, folder)
        if kind == "step":
            if run_child(folder, case.sql, kill_at=moment) is None:
                killed_at.add(moment)
        else:
            run_child(folder, case.sql, delay=moment)
        try:
            state = check_folder(folder, case)
        except Exception as e:
            raise AssertionError(f"killed at {kind} {moment}: {e!r}") from e
        if state == "old":
            # The statement runs again on the table found as it was.
            assert run_child(folder, case.sql) is not None
            assert check_folder(folder, case) == "new"
        shutil.rmtree(folder)
    # Every statement passes the steps of putting its files in place.
    assert {"backup", "plan", "placed", "done"} <= killed_at


def start_time(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19])


def test_only_the_work_folders_of_gone_processes_are_cleared(bases, tmp_path):
    folder = tmp_path / "f"
    shutil.copytree(bases["indexed"], folder)
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    gone = subprocess.Popen(["true"])
    gone.wait()
    me, started = os.getpid(), start_time(os.getpid())
    # A table named like a work folder is a table like any other.
    look_alike = f".t.~{gone.pid}-0-0"
    shutil.copy(folder / "other.dbf", folder / f"{look_alike}.dbf")
    (folder / f"{look_alike}.fpt").write_bytes(b"not a memo of ours")
    work = {
        f".t.~{me}-{started}-7": True,  # this process is at work: left alone
        f".t.~{gone.pid}-{started}-7": False,  # gone
        f".t.~{me}-{started + 1}-7": False,  # gone: its id is another process's now
        f".t.~{gone.pid}-{started}-8": True,  # locked: a process this one does not see
        ".t.~x-1-7": True,  # not a work folder's name
    }
    for name in work:
        (folder / name).mkdir()
        (folder / name / "t.dbf").write_bytes(b"half written")
    held = os.open(folder / f".t.~{gone.pid}-{started}-8", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)

    try:
        conn = travo.connect(Database=str(folder))
        cur = conn.cursor()
        cur.execute("SELECT name FROM pragma_table_list WHERE schema = ? AND type = 'virtual'",
                    (str(folder),))
        assert sorted(n.lower() for (n,) in cur.fetchall()) == [look_alike, "other", "t"]
        cur.execute("SELECT COUNT(*) FROM t")
        assert cur.fetchone() == (sum(not deleted(i) for i in range(ROWS)),)
        conn.close()
    finally:
        os.close(held)
    for name, kept in work.items():
        assert (folder / name / "t.dbf").exists() == kept, name
    for name, data in before.items():
        assert (folder / name).read_bytes() == data, name
    assert (folder / f"{look_alike}.fpt").read_bytes() == b"not a memo of ours"


def plan_field(value):
    value = value if isinstance(value, bytes) else str(value).encode()
    return str(len(value)).encode() + b":" + value


# Plans no rebuild writes, each naming a file the folder's opening must leave alone: `victim` is
# a file beside the folder, `other.dbf` one of its tables (each given with its inode, as a plan
# names the files it made).
FORGED_PLANS = {
    "a move deleting a file out of the folder": lambda victim, other: (
        b"M" + plan_field("") + plan_field("../victim") + plan_field(victim) + plan_field(0) +
        plan_field(0) + b"E"),
    "a move putting a file out of the folder": lambda victim, other: (
        b"M" + plan_field("t.dbf") + plan_field("../victim") + plan_field(victim) +
        plan_field(0) + plan_field(0) + b"E"),
    "a move taking a file from out of the work folder": lambda victim, other: (
        b"M" + plan_field("../../victim") + plan_field("other.dbf") + plan_field(other) +
        plan_field(0) + plan_field(0) + b"E"),
    "a patch of a file out of the folder": lambda victim, other: (
        b"P" + plan_field("../victim") + plan_field(victim) + plan_field(0) +
        plan_field(b"patched") + b"E"),
    "bytes after the end mark": lambda victim, other: (
        b"M" + plan_field("") + plan_field("other.dbf") + plan_field(other) + plan_field(0) +
        plan_field(0) + b"E" + b"M0:"),
}


@pytest.mark.parametrize("case", sorted(FORGED_PLANS))
def test_a_plan_that_does_not_read_whole_is_not_carried_out(bases, tmp_path, case):
    folder = tmp_path / "f"
    shutil.copytree(bases["indexed"], folder)
    victim = tmp_path / "victim"
    victim.write_bytes(b"beside the folder")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    gone = subprocess.Popen(["true"])
    gone.wait()
    work = folder / f".t.~{gone.pid}-{start_time(os.getpid())}-9"
    work.mkdir()
    (work / "t.dbf").write_bytes(b"half written")
    plan = FORGED_PLANS[case](victim.stat().st_ino, (folder / "other.dbf").stat().st_ino)
    (work / "~plan").write_bytes(b"rebuild plan 1\n" + plan)

    with pytest.raises(travo.OperationalError, match="does not read"):
        travo.connect(Database=str(folder))
    assert victim.read_bytes() == b"beside the folder"
    for name, data in before.items():
        assert (folder / name).read_bytes() == data, name
    assert (work / "t.dbf").read_bytes() == b"half written"
