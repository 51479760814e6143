"""Several connections of this process on one folder, their statements interleaved at random
(a seed fixes the order, so that a failure replays exactly), checked after every read against a
model of the table: the rows committed, and the changes of the one transaction that holds it.

Each connection draws its own keys (autocommit or not, `IndexOnReading` Native or Local, pooled
or not). The steps: searches through the tags (equality on the key, a range, a character tag)
and COUNT/SUM by scan; INSERT, UPDATE of the key's counter, of the tagged name and the memo,
DELETE, executemany; commit and rollback; SAVEPOINT, ROLLBACK TO and RELEASE; close and connect
again; PACK, ALTER TABLE and REINDEX under autocommit. A write beside another connection's open transaction must be refused with
"The file is in use…" and change nothing. A read by the transaction that holds the table, or by
anyone while no transaction is open, must give exactly the model's rows; a read beside another
connection's open transaction reads the files as they stand (no isolation), and only must not
fail."""

import random

import pytest

import travo

IN_USE = "The file is in use"
STEPS = 600
CONNECTIONS = 4
FIRST_ROWS = 20
NAMES = 8


class Refused(Exception):
    """A write that the model says must be refused went through."""


def connect_keys(folder, fmt, rng):
    keys = dict(Database=str(folder), DBFFormat=fmt, Autocommit=rng.random() < 0.5)
    if rng.random() < 0.4:
        keys["IndexOnReading"] = "Local"
    if rng.random() < 0.5:
        keys["DisablePooling"] = True
    return keys


def make_table(folder, fmt):
    """The table t with tags on ID and NAME and a memo, FIRST_ROWS rows: the committed rows."""
    conn = travo.connect(Database=str(folder), DBFFormat=fmt, DisablePooling=True)
    cur = conn.cursor()
    number = "INTEGER" if fmt == "VisualFoxPro" else "NUMERIC(9,0)"
    cur.execute(f"CREATE TABLE t (ID {number}, V {number}, NAME CHAR(10), M MEMO)")
    cur.execute("CREATE INDEX t_id ON t (ID)")
    cur.execute("CREATE INDEX t_name ON t (NAME)")
    rows = {i: (0, f"n{i % 7}", "m" * (i % 5)) for i in range(1, FIRST_ROWS + 1)}
    cur.executemany("INSERT INTO t (ID, V, NAME, M) VALUES (?, ?, ?, ?)",
                    [(i,) + row for i, row in rows.items()])
    conn.commit()
    conn.close()
    return rows


def trimmed(rows):
    return sorted(tuple(v.rstrip() if isinstance(v, str) else v for v in row) for row in rows)


class Interleaving:
    def __init__(self, folder, fmt, seed):
        self.rng = random.Random(seed)
        self.folder, self.fmt = folder, fmt
        self.committed = make_table(folder, fmt)
        self.conns = []
        for _ in range(CONNECTIONS):
            keys = connect_keys(folder, fmt, self.rng)
            self.conns.append({"conn": travo.connect(**keys), "keys": keys, "pending": None,
                               "first": None, "savepoints": []})
        self.holder = None  # the connection whose open transaction holds t
        self.next_id = 1000
        self.log = []

    def close(self):
        for c in self.conns:
            c["conn"].close()

    def state(self):
        """What the table holds for whoever may write it: committed, or the holder's."""
        if self.holder is None:
            return self.committed
        return self.conns[self.holder]["pending"]

    def wrote(self, k, rows):
        c = self.conns[k]
        if c["keys"]["Autocommit"]:
            self.committed = rows
        else:
            if self.holder is None:
                c["first"] = self.committed  # what a rollback to before any change gives
            c["pending"] = rows
            self.holder = k

    def ended(self, k, commit):
        self.conns[k]["savepoints"] = []
        if self.holder == k:
            if commit:
                self.committed = self.conns[k]["pending"]
            self.conns[k]["pending"] = None
            self.holder = None

    def savepoint(self, k, cur):
        """SAVEPOINT, ROLLBACK TO or RELEASE. A savepoint keeps the connection's changes so far
        (None: none yet); rolling back to it keeps the table held, as the transaction goes on."""
        c, rng = self.conns[k], self.rng
        stack = c["savepoints"]
        kind = rng.randrange(3) if stack else 0
        if kind == 0:
            name = f"s{len(stack)}"
            cur.execute(f"SAVEPOINT {name}")
            stack.append((name, c["pending"] if self.holder == k else None))
            return
        at = rng.randrange(len(stack))
        name, kept = stack[at]
        if kind == 1:
            cur.execute(f"ROLLBACK TO {name}")
            del stack[at + 1:]
            if self.holder == k:
                c["pending"] = kept if kept is not None else c["first"]
        else:
            cur.execute(f"RELEASE {name}")
            del stack[at:]

    # The steps --------------------------------------------------------------------------------

    def read(self, k, cur):
        rows, rng = self.state(), self.rng
        kind = rng.randrange(4)
        if kind == 0:
            i = rng.choice(list(rows) or [1])
            cur.execute("SELECT ID, V, NAME, M FROM t WHERE ID = ?", (i,))
            want = [(i,) + rows[i]] if i in rows else []
        elif kind == 1:
            low = rng.randrange(0, self.next_id + 50)
            high = low + rng.randrange(0, 300)
            cur.execute("SELECT ID, V, NAME, M FROM t WHERE ID BETWEEN ? AND ?", (low, high))
            want = [(i,) + r for i, r in rows.items() if low <= i <= high]
        elif kind == 2:
            name = f"n{rng.randrange(NAMES)}"
            cur.execute("SELECT ID, V, NAME, M FROM t WHERE NAME = ?", (name,))
            want = [(i,) + r for i, r in rows.items() if r[1] == name]
        else:
            cur.execute("SELECT COUNT(*), SUM(V) FROM t")
            got = tuple(cur.fetchone())
            want = (len(rows), sum(r[0] for r in rows.values()) if rows else None)
            if self.holder in (None, k):
                assert got == want, self.where(k)
            return
        got = trimmed(cur.fetchall())
        if self.holder in (None, k):
            assert got == trimmed(want), self.where(k)

    def write(self, k, cur):
        rows, rng = dict(self.state()), self.rng
        may = self.holder in (None, k)
        kind = rng.randrange(5)
        if kind == 0:
            i, self.next_id = self.next_id, self.next_id + 1
            row = (0, f"n{rng.randrange(NAMES)}", "x" * rng.randrange(0, 40))
            cur.execute("INSERT INTO t (ID, V, NAME, M) VALUES (?, ?, ?, ?)", (i,) + row)
            rows[i] = row
        elif kind == 1:
            i = rng.choice(list(rows) or [1])
            cur.execute("UPDATE t SET V = V + 1 WHERE ID = ?", (i,))
            if i in rows:
                rows[i] = (rows[i][0] + 1,) + rows[i][1:]
        elif kind == 2:
            i = rng.choice(list(rows) or [1])
            cur.execute("DELETE FROM t WHERE ID = ?", (i,))
            rows.pop(i, None)
        elif kind == 3:
            i = rng.choice(list(rows) or [1])
            name, memo = f"n{rng.randrange(NAMES)}", "y" * rng.randrange(0, 300)
            cur.execute("UPDATE t SET NAME = ?, M = ? WHERE ID = ?", (name, memo, i))
            if i in rows:
                rows[i] = (rows[i][0], name, memo)
        else:
            batch = []
            for _ in range(rng.randrange(1, 30)):
                batch.append((self.next_id, f"n{rng.randrange(NAMES)}", "z" * rng.randrange(50)))
                self.next_id += 1
            cur.executemany("INSERT INTO t (ID, V, NAME, M) VALUES (?, 0, ?, ?)", batch)
            rows.update((i, (0, name, memo)) for i, name, memo in batch)
        if not may:
            raise Refused(self.where(k))
        self.wrote(k, rows)

    def maintain(self, k, cur):
        number = "INTEGER" if self.fmt == "VisualFoxPro" else "NUMERIC(5,0)"
        sql = self.rng.choice(["PACK t", f"ALTER TABLE t ADD COLUMN XX {number}",
                               "ALTER TABLE t DROP COLUMN XX", "REINDEX t"])
        try:
            cur.execute(sql)
        except travo.Error as e:
            # Adding a column twice or dropping one not there is the statement's own error.
            if "XX" not in str(e):
                raise

    def step(self, number):
        rng = self.rng
        k = rng.randrange(CONNECTIONS)
        c = self.conns[k]
        auto = c["keys"]["Autocommit"]
        op = rng.random()
        self.log.append((number, k, round(op, 3), self.holder))
        cur = c["conn"].cursor()
        try:
            if op < 0.35:
                self.read(k, cur)
            elif op < 0.85:
                self.write(k, cur)
            elif op < 0.89 and not auto:
                c["conn"].commit()
                self.ended(k, True)
            elif op < 0.91 and not auto:
                c["conn"].rollback()
                self.ended(k, False)
            elif op < 0.94 and not auto:
                self.savepoint(k, cur)
            elif op < 0.97:
                c["conn"].close()
                self.ended(k, False)
                c["conn"] = travo.connect(**c["keys"])
            elif auto:
                self.maintain(k, cur)
        except travo.Error as e:
            # Refused beside another's transaction; the model did not change.
            if IN_USE in str(e) and self.holder not in (None, k):
                return
            raise AssertionError(f"{self.where(k)}: {e}") from e

    def where(self, k):
        return (f"{self.fmt} step {self.log[-1][0]}, connection {k} {self.conns[k]['keys']}, "
                f"holder {self.holder}; last steps {self.log[-5:]}")


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "FoxPro2", "dBaseIV", "dBaseVII"])
@pytest.mark.parametrize("seed", range(10))
def test_interleaved_connections_agree_with_the_model(tmp_path, fmt, seed):
    run = Interleaving(tmp_path, fmt, seed)
    try:
        for number in range(STEPS):
            run.step(number)
    finally:
        run.close()
    # A last connection of its own, through the tags and by scan, reads the committed rows.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt, DisablePooling=True)
    try:
        cur = conn.cursor()
        cur.execute("SELECT ID, V, NAME, M FROM t")
        want = trimmed((i,) + r for i, r in run.committed.items())
        assert trimmed(cur.fetchall()) == want
        for i in list(run.committed)[:50]:
            cur.execute("SELECT ID, V, NAME, M FROM t WHERE ID = ?", (i,))
            assert trimmed(cur.fetchall()) == trimmed([(i,) + run.committed[i]])
    finally:
        conn.close()
