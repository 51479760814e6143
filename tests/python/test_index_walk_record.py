"""The user's record of walked index files (a shared memory object under /dev/shm) only saves
walks: a full /dev/shm leaves every index to be walked, with every statement answered, and a file
an open connection walked keeps its entry while a busy neighbour offers many others. Each case runs
in a mount namespace of its own with a private /dev/shm, so the user's real record is untouched."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import travo
from test_idle_files import BIG, aged, index_file, make_table


def private_shm_runner():
    """The command that runs a shell script with a tmpfs of its own over /dev/shm; skips where
    the test cannot make one."""
    if os.geteuid() != 0:
        pytest.skip("mounting a private /dev/shm needs root")
    unshare = shutil.which("unshare")
    probe = [unshare, "-m", "mount", "-t", "tmpfs", "tmpfs", "/dev/shm"]
    if unshare is None or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of the test's own here (unshare -m)")
    return [unshare, "-m", "sh", "-ec"]


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return e


# Creates a table, builds its tag, and reads it back through the tag from fresh connections
# (each walks the index or takes the walk from the record), before and after a write.
CREATE_BUILD_WALK = r"""
import json, sys, travo
folder, fmt = sys.argv[1], sys.argv[2]
c = travo.connect(Database=folder, DBFFormat=fmt, DisablePooling=True)
cur = c.cursor()
cur.execute("CREATE TABLE t (id NUMERIC(9, 0), name CHAR(10))")
cur.executemany("INSERT INTO t VALUES (:1, :2)", [(i, "n%d" % i) for i in range(1, 2001)])
cur.execute("CREATE INDEX id ON t (id)")
c.close()
seen = []
for key in (7, 1999):
    c = travo.connect(Database=folder, DisablePooling=True)
    cur = c.cursor()
    seen.append([list(r) for r in cur.execute("SELECT id, name FROM t WHERE id = ?", (key,))])
    cur.execute("INSERT INTO t VALUES (5000, 'w')")
    c.close()
c = travo.connect(Database=folder, DisablePooling=True)
seen.append([list(r) for r in c.cursor().execute("SELECT COUNT(*) FROM t WHERE id >= 1999")])
print(json.dumps(seen))
"""


@pytest.mark.parametrize("dbf_format", ["dBaseIV", "VisualFoxPro"])
def test_a_full_dev_shm_leaves_indexes_to_be_walked(tmp_path, dbf_format):
    runner = private_shm_runner()
    # Filled to the last page; two processes in turn, the second finding what the first left.
    script = ('mount -t tmpfs -o size=64k tmpfs /dev/shm\n'
              'cat /dev/zero > /dev/shm/filler 2>/dev/null || true\n'
              'for run in 1 2; do "$0" -c "$1" "$2/$run" "$3"; done\n')
    for run in (1, 2):
        os.mkdir(tmp_path / str(run))
    proc = subprocess.run(runner + [script, sys.executable, CREATE_BUILD_WALK, str(tmp_path),
                                    dbf_format], capture_output=True, text=True, env=env(),
                          timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    expected = [[[7, "n7"]], [[1999, "n1999"]], [[4]]]
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [expected, expected]


# Keeps a connection on the big table open after a lookup that walked its index (at rest), lets
# a neighbour build tags on more tables than the record holds, and has a new process look up.
HOLD_THEN_LOOK = r"""
import json, subprocess, sys, travo
folder, others = sys.argv[1], sys.argv[2:]
c = travo.connect(Database=folder, DisablePooling=True)
assert c.cursor().execute("SELECT name FROM t WHERE id = 7").fetchall()[0][0] == "n7"
neighbour = ("import sys, travo\n"
             "for folder in sys.argv[1:]:\n"
             "    c = travo.connect(Database=folder, DBFFormat='VisualFoxPro', DisablePooling=True)\n"
             "    cur = c.cursor()\n"
             "    cur.execute('CREATE TABLE t (id NUMERIC(9, 0))')\n"
             "    cur.execute('INSERT INTO t VALUES (1)')\n"
             "    cur.execute('CREATE INDEX id ON t (id)')\n"
             "    c.close()\n")
subprocess.run([sys.executable, "-c", neighbour] + others, check=True)
reader = ("import json, sys, travo\n"
          "def read():\n"
          "    with open('/proc/self/io') as f:\n"
          "        return next(int(l.split()[1]) for l in f if l.startswith('rchar:'))\n"
          "c = travo.connect(Database=sys.argv[1], DisablePooling=True)\n"
          "before = read()\n"
          "rows = c.cursor().execute('SELECT name FROM t WHERE id = 7').fetchall()\n"
          "print(json.dumps([[list(r) for r in rows], read() - before]))\n")
out = subprocess.run([sys.executable, "-c", reader, folder], check=True, capture_output=True,
                     text=True).stdout
print(out)
c.close()
"""


def test_a_busy_neighbour_leaves_the_walk_of_a_table_in_use_known(tmp_path):
    runner = private_shm_runner()
    folder = str(tmp_path / "t")
    os.mkdir(folder)
    make_table(folder, "VisualFoxPro", rows=BIG)
    others = []
    for i in range(70):  # more files than the record holds
        others.append(str(tmp_path / f"o{i}"))
        os.mkdir(others[-1])
    aged(folder)
    size = os.path.getsize(index_file(folder))
    script = 'mount -t tmpfs tmpfs /dev/shm\nexec "$0" -c "$@"\n'
    proc = subprocess.run(runner + [script, sys.executable, HOLD_THEN_LOOK, folder] + others,
                          capture_output=True, text=True, env=env(), timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    rows, read = json.loads(proc.stdout)
    assert rows == [["n7"]]
    assert read < size / 4, (read, size)  # the index was not walked again
