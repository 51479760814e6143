"""Between its statements a connection keeps a table's files open, without the share modes that
would keep others out, and takes them up again (structure, index pages and all) for its next
statement only while nobody changed them on disk. Between two runs of the same cached lookup
(one cursor, the same SQL, its prepared statement reused) whatever another connection, another
process or another program did to the table shows exactly as a fresh connection reads it."""

import json
import os
import shutil
import struct
import subprocess
import sys
import time

import pytest

import travo
from test_connection_sharing import in_process, in_thread

FORMATS = ["dBaseIV", "VisualFoxPro"]  # a production .mdx, a compound .cdx
ROWS = [(i, f"n{i}") for i in range(1, 41)]


def connect(folder, **keys):
    return travo.connect(Database=folder, DisablePooling=True, **keys)


def make_table(folder, dbf_format, rows=ROWS, tag=True):
    conn = travo.connect(Database=folder, DBFFormat=dbf_format, DisablePooling=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9, 0), name CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", rows)
    if tag:
        cur.execute("CREATE INDEX id ON t (id)")
    conn.close()


def aged(folder):
    """Waits until the files' stamps tell any later change (IsFileStampRacy), so that a
    connection idle after reading them keeps them open."""
    newest = max(max(st.st_mtime, st.st_ctime)
                 for st in (os.stat(os.path.join(folder, n)) for n in os.listdir(folder)))
    time.sleep(max(0.0, newest + 2.7 - time.time()))


def fresh(folder, sql, params=()):
    conn = connect(folder)
    try:
        cur = conn.cursor()
        cur.execute(sql, params)
        return [tuple(r) for r in cur.fetchall()]
    finally:
        conn.close()


def table_file(folder):
    return os.path.join(folder, "t.dbf")


def fields(data):
    """Each field's name, offset in the record and length, from the header's descriptors."""
    header_size = struct.unpack("<H", data[8:10])[0]
    found, offset, at = {}, 1, 32
    while at + 32 <= header_size and data[at] != 0x0D:
        name = data[at:at + 11].split(b"\0")[0].decode()
        found[name.upper()] = (offset, data[at + 16])
        offset += data[at + 16]
        at += 32
    return found


def plain_append(folder):
    """Another program appends a record and counts it, as a DBF writer without share modes."""
    path = table_file(folder)
    with open(path, "r+b") as f:
        data = f.read()
        count, header_size, record_size = struct.unpack("<I2H", data[4:12])
        record = bytearray(b"\0" * record_size)
        record[0:1] = b" "
        layout = fields(data)
        for name, value in (("ID", b"77".rjust(9)), ("NAME", b"plain".ljust(10))):
            offset, length = layout[name]
            record[offset:offset + length] = value
        f.seek(header_size + count * record_size)
        f.write(bytes(record) + b"\x1a")
        f.seek(4)
        f.write(struct.pack("<I", count + 1))


def plain_overwrite(folder):
    """Another program changes a record in place and puts the modification time back."""
    path = table_file(folder)
    stat = os.stat(path)
    with open(path, "r+b") as f:
        data = f.read()
        header_size, record_size = struct.unpack("<2H", data[8:12])
        offset, length = fields(data)["NAME"]
        f.seek(header_size + 4 * record_size + offset)  # the 5th record's name
        f.write(b"renamed".ljust(length))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def replace_files(folder, dbf_format):
    """The table's files replaced by those of another table of the same name."""
    other = folder + "-other"
    os.mkdir(other)
    make_table(other, dbf_format, rows=[(i, f"r{i}") for i in range(100, 130)])
    for name in os.listdir(other):
        os.replace(os.path.join(other, name), os.path.join(folder, name))
    shutil.rmtree(other)


def restore_backup(folder, dbf_format, in_place, structure=False):
    """A backup restored with `cp -p`: files of the sizes and modification times the connection
    saw, holding other rows (row 5 has the id 77), or a table of another structure (a column
    more, fewer rows). Copied in place, each file keeps its inode and only its status-change
    time tells it from the one seen; moved into place, it is another inode."""
    backup = folder + "-backup"
    os.mkdir(backup)
    if structure:
        conn = travo.connect(Database=backup, DBFFormat=dbf_format, DisablePooling=True)
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (id NUMERIC(9, 0), name CHAR(10), x CHAR(4))")
        cur.executemany("INSERT INTO t (id, name) VALUES (:1, :2)", ROWS[8:])
        cur.execute("CREATE INDEX id ON t (id)")
        conn.close()
    else:
        make_table(backup, dbf_format, rows=[(77 if i == 5 else i, name) for i, name in ROWS])
    for name in os.listdir(backup):
        source, target = os.path.join(backup, name), os.path.join(folder, name)
        seen = os.stat(target)
        assert os.path.getsize(source) == seen.st_size, name
        if in_place:
            shutil.copyfile(source, target)
        else:
            os.replace(source, target)
        os.utime(target, ns=(seen.st_atime_ns, seen.st_mtime_ns))
    shutil.rmtree(backup)


# What the other side does between the two runs, by statements of another connection (in a thread
# of this process or a process of its own) or by a function standing for another program.
CHANGES = {
    "append": ["INSERT INTO t VALUES (77, 'appended')"],
    "update": ["UPDATE t SET id = 77 WHERE id = 5"],
    "delete and pack": ["DELETE FROM t WHERE id < 6", "PACK t"],
    "reindex": ["UPDATE t SET name = 'x' WHERE id = 5", "REINDEX t"],
    "drop the tag": ["DROP INDEX id ON t", "UPDATE t SET id = 77 WHERE id = 5"],
    "add a tag": ["CREATE INDEX name ON t (name)", "UPDATE t SET id = 77 WHERE id = 5"],
    "replace the files": replace_files,
    "plain append": lambda folder, _: plain_append(folder),
    "plain overwrite": lambda folder, _: plain_overwrite(folder),
    "backup copied in place": lambda folder, fmt: restore_backup(folder, fmt, in_place=True),
    "backup moved into place": lambda folder, fmt: restore_backup(folder, fmt, in_place=False),
    "backup of another structure copied in place":
        lambda folder, fmt: restore_backup(folder, fmt, in_place=True, structure=True),
}

# The lookups run before and after the change, each by the same cursor with the same SQL.
LOOKUPS = [
    ("SELECT id, name FROM t WHERE id = :k", {"k": 5}),
    ("SELECT id, name FROM t WHERE id = :k", {"k": 77}),
    ("SELECT id, name FROM t WHERE id = :k", {"k": 100}),
    ("SELECT id, name FROM t WHERE rowid = :k", {"k": 41}),
    ("SELECT id, name FROM t WHERE name = :n", {"n": "renamed"}),
    ("SELECT COUNT(*), SUM(id) FROM t", {}),
]


# The backup of another structure has the size of the table only in the dBase IV format.
CASES = [(f, c, o, r) for f in FORMATS for c in sorted(CHANGES) for o in ("thread", "process")
         for r in ("same cursor", "new cursor")
         if f == "dBaseIV" or c != "backup of another structure copied in place"]


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """A table for each case, all made first and then left to age together."""
    made = {}
    for case in CASES:
        folder = str(tmp_path_factory.mktemp("idle") / "db")
        os.mkdir(folder)
        dbf_format, change = case[:2]
        make_table(folder, dbf_format, tag=change != "add a tag")
        made[case] = folder
    for folder in made.values():
        aged(folder)
    return made


@pytest.mark.parametrize("dbf_format, change, other, rerun", CASES)
def test_a_cached_lookup_follows_every_change_made_between_two_runs(folders, dbf_format, change,
                                                                     other, rerun):
    folder = folders[(dbf_format, change, other, rerun)]
    reader = connect(folder)
    cursors = [reader.cursor() for _ in LOOKUPS]
    try:
        before = []
        for cur, (sql, params) in zip(cursors, LOOKUPS):
            cur.execute(sql, params)
            before.append([tuple(r) for r in cur.fetchall()])
        what = CHANGES[change]
        if callable(what):
            what(folder, dbf_format)
        else:
            result = (in_thread if other == "thread" else in_process)(folder, what)
            assert "error" not in result, result
        after = [fresh(folder, sql, params) for sql, params in LOOKUPS]
        assert after != before, "the change shows to a fresh connection"
        if rerun == "new cursor":  # the statement prepared again, the table's files kept
            cursors = [reader.cursor() for _ in LOOKUPS]
        for cur, (sql, params), expected in zip(cursors, LOOKUPS, after):
            cur.execute(sql, params)
            assert [tuple(r) for r in cur.fetchall()] == expected, sql
    finally:
        reader.close()


def idle_reader(folder, dbf_format):
    """A connection, and its cursor, idle after a lookup in a table whose files have aged."""
    make_table(folder, dbf_format)
    aged(folder)
    reader = connect(folder)
    cur = reader.cursor()
    cur.execute("SELECT name FROM t WHERE id = 5")
    assert cur.fetchall() == [("n5",)]
    return reader, cur


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_an_idle_connection_keeps_nobody_out(tmp_path, dbf_format):
    folder = str(tmp_path)
    reader, cur = idle_reader(folder, dbf_format)
    # Writers, and a PACK that needs the table alone, go ahead while the reader is idle.
    assert in_process(folder, ["UPDATE t SET name = 'w' WHERE id = 5", "PACK t"]) == {"rows": []}
    assert in_thread(folder, ["UPDATE t SET name = 'v' WHERE id = 5"]) == {"rows": []}
    cur.execute("SELECT name FROM t WHERE id = 5")
    assert cur.fetchall() == [("v",)]
    # So do they after a write of the reader's own, whose files it keeps too.
    cur.execute("UPDATE t SET name = 'r' WHERE id = 6")
    assert in_process(folder, ["UPDATE t SET name = 'u' WHERE id = 6", "PACK t"]) == {"rows": []}
    cur.execute("SELECT name FROM t WHERE id = 6")
    assert cur.fetchall() == [("u",)]
    reader.close()


def holds(path):
    """Whether this process has the file open."""
    fds = "/proc/self/fd"
    for fd in os.listdir(fds):
        try:
            if os.path.samefile(os.readlink(os.path.join(fds, fd)), path):
                return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_a_file_changed_within_the_clock_tick_is_kept_and_read_again(tmp_path, dbf_format):
    # Another change within the same tick of the file system's clock could leave the stamp of a
    # file changed a moment ago as it is: such a file is kept open, and what it says is read
    # again by the next statement (the racy window's own cases follow below).
    folder = str(tmp_path)
    reader, cur = idle_reader(folder, dbf_format)
    assert holds(table_file(folder)), "an idle connection keeps the files it read open"
    for _ in range(50):
        plain_overwrite(folder)  # the modification time put back: the status-change time tells
        changed = os.stat(table_file(folder)).st_ctime_ns
        cur.execute("SELECT name FROM t WHERE id = 5")
        assert cur.fetchall() == [("renamed",)]
        if time.time_ns() - changed < 2_000_000_000:  # the statement ran within the tick's reach
            assert holds(table_file(folder)), "a file changed a moment ago is kept open"
            break
    else:
        pytest.skip("the machine is too slow to run a statement within 2 s of a change")
    reader.close()


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_writers_taking_turns_one_statement_each_keep_the_index_whole(tmp_path, dbf_format):
    # Each writer keeps the files it wrote while idle; the other's insert, made within the same
    # tick of the file system's clock, must still show to it.
    folder = str(tmp_path)
    make_table(folder, dbf_format)
    a, b = connect(folder), connect(folder)
    ca, cb = a.cursor(), b.cursor()
    insert = "INSERT INTO t VALUES (:1, :2)"
    ids = [i for i, _ in ROWS]
    for k in range(100, 160, 2):
        ca.execute(insert, (k, f"a{k}"))
        cb.execute(insert, (k + 1, f"b{k + 1}"))
        ids += [k, k + 1]
        for cur in (ca, cb):
            cur.execute("SELECT name FROM t WHERE id = :k", {"k": k + 1})
            assert cur.fetchall() == [(f"b{k + 1}",)]
            cur.execute("SELECT name FROM t WHERE id = :k", {"k": k})
            assert cur.fetchall() == [(f"a{k}",)]
    a.close()
    b.close()
    # Every key through the tag, against the records read in order.
    assert sorted(r[0] for r in fresh(folder, "SELECT id FROM t")) == sorted(ids)
    conn = connect(folder)
    cur = conn.cursor()
    for k in ids:
        cur.execute("SELECT COUNT(*) FROM t WHERE id = :k", {"k": k})
        assert cur.fetchall() == [(1,)], k
    conn.close()


def test_a_connection_reading_many_tables_keeps_a_bounded_number_of_files(tmp_path):
    folder = str(tmp_path)
    conn = travo.connect(Database=folder, DBFFormat="dBaseIV", DisablePooling=True)
    cur = conn.cursor()
    names = [f"t{i}" for i in range(200)]
    for name in names:
        cur.execute(f"CREATE TABLE {name} (id NUMERIC(5, 0))")
        cur.execute(f"INSERT INTO {name} VALUES (1)")
    conn.close()
    aged(folder)
    before = len(os.listdir("/proc/self/fd"))
    reader = connect(folder)
    cur = reader.cursor()
    for name in names:
        cur.execute(f"SELECT id FROM {name}")
        assert cur.fetchall() == [(1,)]
    held = len(os.listdir("/proc/self/fd")) - before
    assert 100 < held <= 128 + 8, held  # the connection's own files besides
    reader.close()
    assert len(os.listdir("/proc/self/fd")) <= before


# Right after a write ------------------------------------------------------------------------------
# Within the racy window of a write (IsFileStampRacy) the next statements open the files again
# unless this connection made the write itself; either way they must not read the whole index,
# and whatever another program put in place of the files must show.

BIG = [(i, f"n{i}") for i in range(1, 20001)]


def read_bytes():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def index_file(folder):
    return next(os.path.join(folder, n) for n in os.listdir(folder)
                if n.lower().endswith((".mdx", ".cdx")))


def racy(path):
    st = os.stat(path)
    return time.time() - max(st.st_mtime, st.st_ctime) < 2.0


def looking_up_at_rest(folder, dbf_format):
    """A connection that looked a row up through the tag of a BIG table at rest."""
    make_table(folder, dbf_format, rows=BIG)
    aged(folder)
    conn = connect(folder)
    cur = conn.cursor()
    lookup = "SELECT id, name FROM t WHERE id = :k"
    assert cur.execute(lookup, {"k": 7}).fetchall() == [(7, "n7")]
    return conn, cur, lookup


@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("writer", ["this connection", "another connection", "another process"])
def test_a_lookup_right_after_a_write_reads_a_few_index_pages(tmp_path, dbf_format, writer):
    folder = str(tmp_path)
    conn, cur, lookup = looking_up_at_rest(folder, dbf_format)
    for k in range(3):
        insert = f"INSERT INTO t VALUES ({30000 + k}, 'w{k}')"
        if writer == "this connection":
            cur.execute(insert)
        else:
            result = (in_thread if writer == "another connection" else in_process)(folder, [insert])
            assert "error" not in result, result
        before = read_bytes()
        assert cur.execute(lookup, {"k": 30000 + k}).fetchall() == [(30000 + k, f"w{k}")]
        assert cur.execute(lookup, {"k": 5 + k}).fetchall() == [(5 + k, f"n{5 + k}")]
        read = read_bytes() - before
        if writer == "this connection" or racy(index_file(folder)):
            # (An index another program changed is walked once the change settled.)
            assert read < os.path.getsize(index_file(folder)) / 4, (k, read)
    conn.close()


def stamps_tell_every_change(folder):
    """Whether the folder's file system gives a change made after a stamp was read a change time
    of its own (Linux 6.13 and later, on ext4, XFS, Btrfs and tmpfs)."""
    release = os.uname().release.split(".")
    try:
        if (int(release[0]), int(release[1].split("-")[0])) < (6, 13):
            return False
    except (IndexError, ValueError):
        return False
    device = os.stat(folder).st_dev
    wanted = f"{os.major(device)}:{os.minor(device)}"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            parts = line.split(" - ")
            if len(parts) == 2 and parts[0].split()[2] == wanted:
                return parts[1].split()[0] in ("ext4", "xfs", "btrfs", "tmpfs")
    return False


def unwalked_table(tmp_path, dbf_format):
    """A BIG table of files this process never built nor walked, at rest; its index's size."""
    made, folder = str(tmp_path / "made"), str(tmp_path / "t")
    os.mkdir(made)
    make_table(made, dbf_format, rows=BIG)
    shutil.copytree(made, folder)
    aged(folder)
    return folder, os.path.getsize(index_file(folder))


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_connect_reads_little_of_an_index_and_a_process_walks_it_once(tmp_path, dbf_format):
    # The tags are checked whole when a statement first uses the table, not when the folder is
    # connected; a later connection of the process finds the index as walked at that stamp.
    folder, size = unwalked_table(tmp_path, dbf_format)
    lookup = "SELECT id, name FROM t WHERE id = :k"
    for round in range(2):
        before = read_bytes()
        conn = connect(folder)
        read = read_bytes() - before
        assert read < size / 4, (round, read)
        cur = conn.cursor()
        before = read_bytes()
        assert cur.execute(lookup, {"k": 7}).fetchall() == [(7, "n7")]
        read = read_bytes() - before
        if round:
            assert read < size / 4, read
        conn.close()


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_rebuilds_of_other_tables_leave_what_the_process_walked_known(tmp_path, dbf_format):
    # A PACK or ALTER TABLE builds its new files in a work folder under names nobody opens
    # again: only the files put in place may take the room kept for what was walked.
    folder, size = unwalked_table(tmp_path, dbf_format)
    conn = connect(folder)
    assert conn.cursor().execute("SELECT name FROM t WHERE id = 7").fetchall() == [("n7",)]
    conn.close()
    other = str(tmp_path / "other")
    os.mkdir(other)
    make_table(other, dbf_format)
    conn = connect(other)
    cur = conn.cursor()
    for round in range(70):  # more than the offers shared between the user's processes
        cur.execute("DELETE FROM t WHERE id = :k", {"k": round})
        cur.execute("PACK t")
        cur.execute("ALTER TABLE t ADD COLUMN c CHAR(2)")
        cur.execute("ALTER TABLE t DROP COLUMN c")
    conn.close()
    conn = connect(folder)
    before = read_bytes()
    assert conn.cursor().execute("SELECT name FROM t WHERE id = 7").fetchall() == [("n7",)]
    read = read_bytes() - before
    conn.close()
    assert read < size / 4, read


def test_an_index_damaged_past_its_first_pages_is_refused_at_first_use(tmp_path):
    # connect() reads only the tags and their first pages; the first statement's walk finds the
    # damage and refuses, naming the file, whatever it asks.
    made, folder = str(tmp_path / "made"), str(tmp_path / "t")
    os.mkdir(made)
    make_table(made, "VisualFoxPro", rows=BIG)
    shutil.copytree(made, folder)
    path = index_file(folder)
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2 // 512 * 512)
        f.write(b"\xff" * 512)
    conn = connect(folder)
    cur = conn.cursor()
    for sql in ("SELECT name FROM t WHERE id = 19999", "SELECT COUNT(*) FROM t"):
        with pytest.raises(travo.OperationalError, match="t.cdx is damaged"):
            cur.execute(sql).fetchall()
    conn.close()
    conn = connect(folder, IgnoreIndexErrors=True)
    assert conn.cursor().execute("SELECT name FROM t WHERE id = 19999").fetchall() == [("n19999",)]
    conn.close()


@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("writer", ["another connection", "another process"])
def test_lookups_after_anothers_write_keep_the_index_pages_read(tmp_path, dbf_format, writer):
    # Where a change made after a stamp was read shows in the stamp, the statements after the
    # first one following another's write take the files up as they are, cached pages and all.
    folder = str(tmp_path)
    if not stamps_tell_every_change(folder):
        pytest.skip("the file system's stamps may not tell a change within their tick")
    conn, cur, lookup = looking_up_at_rest(folder, dbf_format)
    result = (in_thread if writer == "another connection" else in_process)(
        folder, ["INSERT INTO t VALUES (30000, 'w')"])
    assert "error" not in result, result
    assert cur.execute(lookup, {"k": 30000}).fetchall() == [(30000, "w")]
    # The index as the writer left it needs no check of its first pages: the path to 7 is read
    # by the statement that looks it up first.
    assert cur.execute(lookup, {"k": 7}).fetchall() == [(7, "n7")]
    assert racy(index_file(folder))
    for k in (7, 8, 30000):
        before = read_bytes()
        assert cur.execute(lookup, {"k": k}).fetchall() == [(k, "w" if k == 30000 else f"n{k}")]
        # The record, and no page of the index again.
        assert read_bytes() - before < 1024, k
    # A change after that is seen all the same.
    result = in_process(folder, ["UPDATE t SET name = 'v' WHERE id = 30000"])
    assert "error" not in result, result
    assert cur.execute(lookup, {"k": 30000}).fetchall() == [(30000, "v")]
    conn.close()


@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("reader", ["the connection", "a new process"])
def test_once_anothers_write_settled_the_index_is_not_walked_and_still_judged(
        tmp_path, dbf_format, reader):
    # The writer kept the tree whole and counted its keys: the stamp it sealed tells the user's
    # other processes so, and once the change settled nobody walks the index again. The counts
    # still judge the tags: a record another program appends without its key (the index as the
    # writer left it) keeps the tag from answering.
    folder = str(tmp_path)
    conn, cur, lookup = looking_up_at_rest(folder, dbf_format)
    code = ("import json, os, sys, travo\n"
            "def read():\n"
            "    with open('/proc/self/io') as f:\n"
            "        return next(int(l.split()[1]) for l in f if l.startswith('rchar:'))\n"
            "c = travo.connect(Database=sys.argv[1], DisablePooling=True)\n"
            "cur = c.cursor()\n"
            "before = read()\n"
            "rows = cur.execute('SELECT id, name FROM t WHERE id = 7').fetchall()\n"
            "print(json.dumps([[tuple(r) for r in rows], read() - before]))\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

    def settled_lookup_reads():
        if reader == "the connection":
            before = read_bytes()
            assert cur.execute(lookup, {"k": 7}).fetchall() == [(7, "n7")]
            return read_bytes() - before
        proc = subprocess.run([sys.executable, "-c", code, folder], capture_output=True,
                              text=True, env=env, timeout=60)
        assert proc.returncode == 0, proc.stderr
        rows, read = json.loads(proc.stdout)
        assert rows == [[7, "n7"]]
        return read

    # The offers are shared by every travo process of the user: other programs (another test
    # run) may take all of them between the write and the lookup, and the index is then walked,
    # as it must be. A few writes tell that from offers never taken up.
    reads = []
    for attempt in range(3):
        key = 30000 + attempt
        result = in_process(folder, [f"INSERT INTO t VALUES ({key}, 'w')"])
        assert "error" not in result, result
        assert cur.execute(lookup, {"k": key}).fetchall() == [(key, "w")]
        aged(folder)
        size = os.path.getsize(index_file(folder))
        reads.append(settled_lookup_reads())
        if reads[-1] < size / 4:
            break
    else:
        pytest.fail(f"every settled lookup walked the index ({reads} bytes read of {size})")
    plain_append(folder)  # id 77 again, its key in no tag
    both = [(77, "n77"), (77, "plain")]
    assert cur.execute(lookup + " ORDER BY name", {"k": 77}).fetchall() == both
    assert fresh(folder, "SELECT id, name FROM t WHERE id = 77 ORDER BY name") == both
    conn.close()


def restore_in_place(old, folder):
    """Another program copies the older files over the table's, times and all (cp -p)."""
    for name in os.listdir(old):
        shutil.copy2(os.path.join(old, name), os.path.join(folder, name))


def restore_by_rename(old, folder):
    """Another program moves copies of the older files in place of the table's."""
    for name in os.listdir(old):
        shutil.copy2(os.path.join(old, name), os.path.join(folder, name + ".new"))
        os.replace(os.path.join(folder, name + ".new"), os.path.join(folder, name))


def delete_in_another_process(old, folder):
    result = in_process(folder, ["DELETE FROM t WHERE id = 500", "UPDATE t SET name = 'x' "
                                 "WHERE id = 3"])
    assert "error" not in result, result


@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("change", [restore_in_place, restore_by_rename,
                                    delete_in_another_process])
def test_files_changed_right_after_a_write_show_to_the_next_statement(tmp_path, dbf_format,
                                                                      change):
    folder = str(tmp_path / "db")
    old = str(tmp_path / "old")
    os.mkdir(folder)
    make_table(folder, dbf_format)
    aged(folder)
    shutil.copytree(folder, old)  # an older copy, times and all
    conn = connect(folder)
    cur = conn.cursor()
    count = "SELECT COUNT(*), SUM(id) FROM t"
    lookups = ["SELECT id, name FROM t WHERE id = 500", "SELECT id, name FROM t WHERE id = 3",
               "SELECT id, name FROM t WHERE name = 'n4'"]
    for k in (500, 600):  # the second time after a lookup of this connection's own
        cur.execute(f"INSERT INTO t VALUES ({k}, 'new')")
        assert cur.execute(lookups[0]).fetchall() == ([(500, "new")] if k == 500 else [])
        change(old, folder)
        expected = [fresh(folder, sql) for sql in lookups + [count]]
        assert expected[0] == []
        got = [[tuple(r) for r in cur.execute(sql).fetchall()] for sql in lookups + [count]]
        assert got == expected
    conn.close()


@pytest.mark.parametrize("dbf_format", FORMATS)
def test_an_index_written_over_right_after_a_write_fails_the_searches_that_meet_it(
        tmp_path, dbf_format):
    folder = str(tmp_path)
    make_table(folder, dbf_format, rows=BIG[:3000])
    aged(folder)
    conn = connect(folder)
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (5000, 'new')")
    # Another program writes over the second half of the index's pages (its size stays).
    path = index_file(folder)
    data = bytearray(open(path, "rb").read())
    half = len(data) // 2 // 512 * 512
    data[half:] = bytes([0xFF]) * (len(data) - half)
    with open(path, "r+b") as f:
        f.write(bytes(data))
    failed = 0
    for k in list(range(1, 3001, 97)) + [5000]:
        try:
            rows = cur.execute("SELECT name FROM t WHERE id = :k", {"k": k}).fetchall()
        except travo.OperationalError as e:
            assert "index" in str(e).lower() or os.path.basename(path) in str(e), str(e)
            failed += 1
        else:
            assert rows == [("new" if k == 5000 else f"n{k}",)], k
    assert failed > 0
    conn.close()


# Right after CREATE INDEX ------------------------------------------------------------------------
# The statement wrote the new index whole and the statements after it do not walk it again: what
# another program puts in its place must still show.

@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("change", [restore_in_place, restore_by_rename])
def test_files_changed_right_after_create_index_show_to_the_next_statement(tmp_path, dbf_format,
                                                                           change):
    folder = str(tmp_path / "db")
    old = str(tmp_path / "old")
    os.mkdir(folder)
    make_table(folder, dbf_format, rows=BIG[:3000])
    conn = connect(folder)
    cur = conn.cursor()
    cur.execute("DELETE FROM t WHERE id = 500")
    aged(folder)
    shutil.copytree(folder, old)  # the files before CREATE INDEX, times and all
    cur.execute("INSERT INTO t VALUES (500, 'back')")
    cur.execute("CREATE INDEX name ON t (name)")
    change(old, folder)
    lookups = ["SELECT id, name FROM t WHERE id = 500", "SELECT id FROM t WHERE name = 'n7'",
               "SELECT COUNT(*), SUM(id) FROM t"]
    expected = [fresh(folder, sql) for sql in lookups]
    assert expected[0] == []
    assert [[tuple(r) for r in cur.execute(sql).fetchall()] for sql in lookups] == expected
    conn.close()


# Kept through the racy window ---------------------------------------------------------------------
# A connection idle right after another's write keeps its files although their stamps cannot tell
# a later change: its next statement reads again what the header, the memo header and the index
# say, and takes no page it cached before. Each change below comes within that window, with the
# sizes and modification times the reader saw where the change allows.

def put_times_back(path, seen):
    os.utime(path, ns=(seen.st_atime_ns, seen.st_mtime_ns))


def index_rewritten_in_place(folder, dbf_format):
    """Another connection moves a key: index pages change in place, the count stays."""
    result = in_thread(folder, ["UPDATE t SET id = 77 WHERE id = 5"])
    assert "error" not in result, result


def count_raised(folder, dbf_format):
    """Another program appends a record and counts it (the index does not name it)."""
    path = table_file(folder)
    seen = os.stat(path)
    plain_append(folder)
    put_times_back(path, seen)


def table_truncated_in_place(folder, dbf_format):
    """Another program cuts the table to its first 4 records in place: their count, and the end
    byte after them (the file keeps its length, the records after it are no longer counted)."""
    path = table_file(folder)
    seen = os.stat(path)
    with open(path, "r+b") as f:
        data = f.read(12)
        header_size, record_size = struct.unpack("<2H", data[8:12])
        f.seek(4)
        f.write(struct.pack("<I", 4))
        f.seek(header_size + 4 * record_size)
        f.write(b"\x1a")
    put_times_back(path, seen)


def files_replaced_by_rename(folder, dbf_format):
    replace_files(folder, dbf_format)


RACY_CHANGES = [index_rewritten_in_place, count_raised, table_truncated_in_place,
                files_replaced_by_rename]
RACY_LOOKUPS = ["SELECT id, name FROM t WHERE id = 77", "SELECT id, name FROM t WHERE id = 5",
                "SELECT id, name FROM t WHERE id = 105", "SELECT id, name FROM t WHERE rowid = 41",
                "SELECT COUNT(*), SUM(id) FROM t"]


@pytest.mark.parametrize("dbf_format", FORMATS)
@pytest.mark.parametrize("change", RACY_CHANGES)
def test_files_changed_within_the_racy_window_show_to_the_next_statement(tmp_path, dbf_format,
                                                                         change):
    folder = str(tmp_path)
    make_table(folder, dbf_format)
    conn = connect(folder)
    cur = conn.cursor()
    # Right after another connection's write: the files are kept, their stamps racy.
    result = in_thread(folder, ["UPDATE t SET name = 'w' WHERE id = 7"])
    assert "error" not in result, result
    before = [[tuple(r) for r in cur.execute(sql).fetchall()] for sql in RACY_LOOKUPS]
    assert holds(table_file(folder)) and holds(index_file(folder))
    change(folder, dbf_format)
    expected = [fresh(folder, sql) for sql in RACY_LOOKUPS]
    assert expected != before
    assert [[tuple(r) for r in cur.execute(sql).fetchall()] for sql in RACY_LOOKUPS] == expected
    if not racy(table_file(folder)):
        pytest.skip("the machine is too slow to change the files within the racy window")
    conn.close()


@pytest.mark.parametrize("other", ["thread", "process"])
def test_memo_values_written_by_turns_within_the_racy_window_stay_whole(tmp_path, other):
    # Each writer keeps its memo file between its statements: the next value it writes goes
    # after the other's, wherever the memo header says the free blocks start now.
    folder = str(tmp_path)
    conn = travo.connect(Database=folder, DBFFormat="VisualFoxPro", DisablePooling=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, note MEMO)")
    cur.execute("CREATE INDEX id ON t (id)")
    run = in_thread if other == "thread" else in_process
    expected = {}
    for k in range(0, 8, 2):
        expected[k] = f"mine {k} " * (40 + k)
        expected[k + 1] = f"theirs {k + 1} " * (40 + k)
        cur.execute("INSERT INTO t VALUES (:1, :2)", (k, expected[k]))
        result = run(folder, [f"INSERT INTO t VALUES ({k + 1}, '{expected[k + 1]}')"])
        assert "error" not in result, result
    assert dict(cur.execute("SELECT id, note FROM t").fetchall()) == expected
    conn.close()
    assert dict(fresh(folder, "SELECT id, note FROM t")) == expected
