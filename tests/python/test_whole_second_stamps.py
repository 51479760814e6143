"""Tables on a file system whose clock keeps whole seconds (ext2, ext3, ext4 on 128-byte inodes):
a file's stamp cannot tell a change made within its second, so travo trusts no stamp younger
than 2.5 s there. Each case runs twice: in processes that read every stamp to whole seconds
(TRAVO_WHOLE_SECOND_STAMPS=1), which works anywhere, and on a real ext4 file system of 128-byte
inodes made in a scratch file and mounted in a private mount namespace, where the test can make
one (as root)."""

import json
import os
import shutil
import subprocess
import sys
import time

import dbf
import pytest

import travo

HERE = os.path.dirname(os.path.abspath(__file__))
SHORT_TAG = "another program changed the table without it"


def connect(folder, **keys):
    return travo.connect(Database=folder, DisablePooling=True, **keys)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    return env


def run_python(code, *args, env=None, timeout=120):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env or child_env(), timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def busy_writer_beside_readers(folder):
    """A writer inserts and updates rows while two readers search them through the tag (see
    test_connection_sharing.busy); then every row a scan finds is found through the tag."""
    conn = connect(folder, DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, n INTEGER, note MEMO)")
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3)", [(i, i, "x" * i) for i in range(50)])
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()
    code = ("import json, sys\n"
            "from test_connection_sharing import busy\n"
            "print(json.dumps(busy(sys.argv[1], sys.argv[2], 2.0)))\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, folder, role], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=child_env())
             for role in ("writer", "reader", "reader")]
    sides = []
    for proc in procs:
        out, err = proc.communicate(timeout=180)
        sides.append(json.loads(out.strip().splitlines()[-1]) if proc.returncode == 0 else err)
    conn = connect(folder)
    cur = conn.cursor()
    cur.execute("SELECT id FROM t WHERE +id >= 0 ORDER BY +id")
    ids = [r[0] for r in cur.fetchall()]
    missed = []
    for k in ids:
        cur.execute("SELECT count(*) FROM t WHERE id = :1", (k,))
        if cur.fetchall() != [(ids.count(k),)]:
            missed.append(k)
    conn.close()
    return {"sides": sides, "rows": len(ids), "missed": missed}


def append_beside_an_open_connection(folder):
    """A connection searches through two tags; another travo process inserts a row, then a
    program that knows no index files (the `dbf` package) appends a record and leaves the .cdx
    as it is. Both files get a stamp of one whole second that stays recent, as writes within
    the same second leave them. What the open connection then finds through each tag, and
    whether its INSERT goes through."""
    conn = connect(folder, DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, code CHAR(8))")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", [(i, f"c{i}") for i in range(20)])
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX code ON t (code)")
    conn.close()
    names = [os.path.join(folder, n) for n in ("t.dbf", "t.cdx")]
    past = time.time() - 3600
    for name in names:
        os.utime(name, (past, past))

    opened = connect(folder)
    cur = opened.cursor()
    found = {}
    for sql in ("SELECT id FROM t WHERE id = 5", "SELECT id FROM t WHERE code = 'c6'"):
        cur.execute(sql)
        found[sql] = [list(r) for r in cur.fetchall()]
    run_python("import json, sys, travo\n"
               "c = travo.connect(Database=sys.argv[1], DisablePooling=True)\n"
               "c.cursor().execute(\"INSERT INTO t VALUES (100, 'c100')\")\n"
               "c.close()\n"
               "print(json.dumps({}))\n", folder)
    table = dbf.Table(names[0])
    table.open(dbf.READ_WRITE)
    table.append((200, "c200"))
    table.close()
    # One second, a minute ahead: the stamps stay too recent to tell a change however long the
    # steps below take.
    second = int(time.time()) + 60
    for name in names:
        os.utime(name, (second, second))

    for sql in ("SELECT id FROM t WHERE +id = 200", "SELECT id FROM t WHERE id = 200",
                "SELECT id FROM t WHERE code = 'c200'", "SELECT id FROM t WHERE id = 100"):
        try:
            cur.execute(sql)
            found[sql] = [list(r) for r in cur.fetchall()]
        except travo.Error as e:
            found[sql] = str(e)
    try:
        cur.execute("INSERT INTO t VALUES (300, 'c300')")
        found["insert"] = "done"
    except travo.Error as e:
        found["insert"] = str(e)
    opened.close()
    return found


def run_with_whole_second_stamps(scenario, folder):
    env = child_env()
    env["TRAVO_WHOLE_SECOND_STAMPS"] = "1"
    return run_python("import json, sys\n"
                      "import test_whole_second_stamps as t\n"
                      "print(json.dumps(getattr(t, sys.argv[1])(sys.argv[2])))\n",
                      scenario, folder, env=env)


def run_on_one_second_file_system(scenario, scratch):
    """Runs the scenario in a folder of a fresh ext4 file system of 128-byte inodes (whole-second
    stamps), mounted in a mount namespace of the child's own; skips where it cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("mounting a scratch file system needs root")
    for tool in ("mkfs.ext4", "unshare", "mount"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not available")
    image, mount = str(scratch / "fs.img"), str(scratch / "mnt")
    os.mkdir(mount)
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", image], capture_output=True)
    if made.returncode != 0:
        pytest.skip("mkfs.ext4 -I 128 failed: " + made.stderr.decode(errors="replace"))
    script = ("mount -o loop \"$1\" \"$2\" || exit 77\n"
              "mkdir \"$2/db\"\n"
              "\"$3\" -c 'import json, sys\n"
              "import test_whole_second_stamps as t\n"
              "print(json.dumps(getattr(t, sys.argv[1])(sys.argv[2])))' \"$4\" \"$2/db\"\n")
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                           image, mount, sys.executable, scenario],
                          capture_output=True, text=True, env=child_env(), timeout=180)
    if proc.returncode == 77:
        pytest.skip("no loop mount in a private mount namespace here: " + proc.stderr.strip())
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(params=["whole-second stamps", "ext4 of 128-byte inodes"])
def run_scenario(request, tmp_path):
    if request.param == "whole-second stamps":
        folder = tmp_path / "db"
        folder.mkdir()
        return lambda scenario: run_with_whole_second_stamps(scenario, str(folder))
    return lambda scenario: run_on_one_second_file_system(scenario, tmp_path)


def test_readers_beside_a_busy_writer_see_a_whole_index(run_scenario):
    result = run_scenario("busy_writer_beside_readers")
    for side in result["sides"]:
        assert isinstance(side, dict) and side["errors"] == [] and side["done"] > 0, result
    assert result["rows"] > 50 and result["missed"] == [], result


def test_an_open_connection_does_not_answer_from_a_tag_another_program_left_short(run_scenario):
    found = run_scenario("append_beside_an_open_connection")
    assert found["SELECT id FROM t WHERE id = 5"] == [[5]]
    assert found["SELECT id FROM t WHERE code = 'c6'"] == [[6]]
    assert found["SELECT id FROM t WHERE +id = 200"] == [[200]]
    assert found["SELECT id FROM t WHERE id = 100"] == [[100]]
    # Through either tag the new record is found (the short tag left for a scan), or the search
    # is refused as a fresh connection refuses it; never an answer without it.
    for sql in ("SELECT id FROM t WHERE id = 200", "SELECT id FROM t WHERE code = 'c200'"):
        answer = found[sql]
        assert answer == [[200]] or SHORT_TAG in answer, (sql, found)
    # The write does not go through the short tag.
    assert SHORT_TAG in found["insert"], found
