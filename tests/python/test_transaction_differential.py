"""Transactions against sqlite3 running the same statements, whoever opened them: the
connection (autocommit off), a BEGIN, or a SAVEPOINT outside a transaction.

A table with a primary key (a tag where the format has a production index) and a memo field; a
random run of BEGIN, SAVEPOINT, ROLLBACK TO, RELEASE, COMMIT, ROLLBACK, commit(), rollback(),
single and multi-row INSERTs, executemany, UPDATEs and DELETEs, some of them refused (a duplicate
key, a number too wide for its field). After every statement the rows, the rowids, the rows a
search through the key finds and which statements were refused equal sqlite3's, whose table
holds the same UNIQUE key and a CHECK in place of the field's width. sqlite3's rowids never
come back (AUTOINCREMENT), as a record number never does: a deleted record keeps its number
until PACK, and an undone append leaves none behind. Last the connection is closed, whatever is
open (closing rolls back), and the files read again, REINDEXed, by a new connection.

Known differences the runs stay clear of: a deleted record keeps its key in a unique tag until
PACK (keys once deleted are not inserted again); an executemany refused part-way keeps none of
its rows (sqlite3 keeps those before the failing one: the model runs it under a savepoint).
Codebase records have no deletion byte: its runs delete none.

TRAVO_TX_SEEDS=N runs N seeds a case instead of the 30 CI runs, from TRAVO_TX_FIRST_SEED."""

import os
import random
import sqlite3

import pytest

import travo

FORMATS = ["dBaseIII", "dBaseIV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Codebase"]
SEEDS = int(os.environ.get("TRAVO_TX_SEEDS", "30"))
FIRST_SEED = int(os.environ.get("TRAVO_TX_FIRST_SEED", "0"))
STEPS = 28


class Run:
    """One travo connection and its sqlite3 model, statement by statement."""

    def __init__(self, folder, fmt, autocommit):
        self.folder = str(folder)
        self.fmt = fmt
        self.keyed = fmt != "dBaseIII"  # dBase III has no production index to keep a key
        self.autocommit = autocommit
        conn = travo.connect(Database=self.folder, DBFFormat=fmt)
        key = " PRIMARY KEY" if self.keyed else ""
        conn.cursor().execute(f"CREATE TABLE t (id NUMERIC(6,0){key}, v NUMERIC(4,0), m MEMO)")
        conn.close()
        self.conn = travo.connect(Database=self.folder, DBFFormat=fmt, Autocommit=autocommit)
        self.model = sqlite3.connect(":memory:", isolation_level=None)
        unique = " UNIQUE" if self.keyed else ""
        self.model.execute(
            "CREATE TABLE t (rid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER" + unique +
            ", v INTEGER CHECK (v BETWEEN -999 AND 9999), m TEXT)")
        self.log = []

    # The model's transaction as travo keeps it: with autocommit off the first change opens one.
    def model_begin_for(self, sql):
        if (not self.autocommit and not self.model.in_transaction and
                sql.split()[0] in ("INSERT", "UPDATE", "DELETE")):
            self.model.execute("BEGIN")

    def step(self, kind, sql, params=()):
        self.log.append((kind, sql, params))
        refused = []
        for side in ("travo", "model"):
            try:
                self.run_on(side, kind, sql, params)
                refused.append(None)
            except (travo.Error, sqlite3.Error) as e:
                refused.append(e)
        assert (refused[0] is None) == (refused[1] is None), (refused, self.log)

    def run_on(self, side, kind, sql, params):
        if side == "travo":
            cur = self.conn.cursor()
            if kind == "commit":
                self.conn.commit()
            elif kind == "rollback":
                self.conn.rollback()
            elif kind == "many":
                cur.executemany(sql, params)
            else:
                cur.execute(sql, params)
            return
        if kind in ("commit", "rollback"):
            if self.model.in_transaction:
                self.model.execute(kind.upper())
            return
        self.model_begin_for(sql)
        if kind == "many":
            # All or nothing, as travo runs it.
            opened = not self.model.in_transaction
            self.model.execute("SAVEPOINT many")
            try:
                self.model.executemany(sql, params)
            except sqlite3.Error:
                self.model.execute("ROLLBACK TO many")
                self.model.execute("RELEASE many")
                raise
            self.model.execute("RELEASE many")
            assert opened == (not self.model.in_transaction)
            return
        self.model.execute(sql, params)

    def rows(self, conn, sql):
        cur = conn.cursor()
        cur.execute(sql)
        return [tuple(None if x is None else (x.rstrip() if isinstance(x, str) else int(x))
                      for x in row) for row in cur.fetchall()]

    def check(self, keys):
        where = self.log[-6:]
        got = self.rows(self.conn, "SELECT rowid, id, v, m FROM t ORDER BY rowid")
        want = self.rows(self.model, "SELECT rid, id, v, m FROM t ORDER BY rid")
        assert got == want, where
        for key in keys:
            found = self.rows(self.conn, f"SELECT rowid, v FROM t WHERE id = {key}")
            assert found == [(r, v) for r, k, v, _ in want if k == key], (key, where)
        lo, hi = sorted(keys[:2]) if len(keys) > 1 else (0, 0)
        got = self.rows(self.conn, f"SELECT id FROM t WHERE id BETWEEN {lo} AND {hi} ORDER BY id")
        assert got == sorted((k,) for _, k, _, _ in want if k is not None and lo <= k <= hi), where

    def close_and_reread(self):
        self.conn.close()
        if self.model.in_transaction:
            self.model.execute("ROLLBACK")
        again = travo.connect(Database=self.folder, DBFFormat=self.fmt)
        cur = again.cursor()
        if self.keyed:
            cur.execute("REINDEX t")
        got = self.rows(again, "SELECT rowid, id, v, m FROM t ORDER BY rowid")
        want = self.rows(self.model, "SELECT rid, id, v, m FROM t ORDER BY rid")
        assert got == want, ("reopened", self.log)
        for key in {k for _, k, _, _ in want if k is not None}:
            found = self.rows(again, f"SELECT rowid FROM t WHERE id = {key}")
            assert found == [(r,) for r, k, _, _ in want if k == key], (key, self.log)
        again.close()


class Script:
    """Random statements; keys come from a counter, from the live rows (a duplicate) or from
    rows whose append was undone, never from a row once deleted."""

    def __init__(self, rng, deletes):
        self.rng = rng
        self.deletes = deletes
        self.next_key = 1
        self.deleted = set()
        self.points = []
        self.named = 0

    def key(self, live):
        r = self.rng.random()
        if live and r < 0.25:
            return self.rng.choice(live)
        if r < 0.45 and self.next_key > 1:
            k = self.rng.randrange(1, self.next_key)
            if k not in self.deleted:
                return k
        self.next_key += 1
        return self.next_key - 1

    def value(self):
        return 12345 if self.rng.random() < 0.12 else self.rng.randrange(-50, 9000)

    def memo(self):
        return self.rng.choice([None, "", "m" * self.rng.randrange(1, 40),
                                f"note {self.rng.randrange(1000)}"])

    def next(self, live, in_transaction):
        rng = self.rng
        kind = rng.choice(["begin", "savepoint", "savepoint", "release", "rollback_to",
                           "commit_sql", "rollback_sql", "commit", "rollback",
                           "insert", "insert", "insert", "insert_multi", "many", "many",
                           "update", "update", "update_key"] + ["delete"] * self.deletes)
        if kind == "begin":
            return "sql", "BEGIN", ()
        if kind == "savepoint":
            self.named += 1
            self.points.append(f"s{self.named}")
            return "sql", f"SAVEPOINT s{self.named}", ()
        if kind in ("release", "rollback_to"):
            if not self.points:
                return self.next(live, in_transaction)
            at = rng.randrange(len(self.points))
            name = self.points[at]
            if kind == "release":
                del self.points[at:]
                return "sql", f"RELEASE {name}", ()
            del self.points[at + 1:]
            return "sql", f"ROLLBACK TO {name}", ()
        if kind in ("commit_sql", "rollback_sql", "commit", "rollback"):
            self.points.clear()
            if kind == "commit_sql":
                return "sql", "COMMIT", ()
            if kind == "rollback_sql":
                return "sql", "ROLLBACK", ()
            return kind, None, ()
        if kind == "insert":
            return "sql", "INSERT INTO t (id, v, m) VALUES (?, ?, ?)", (
                self.key(live), self.value(), self.memo())
        if kind == "insert_multi":
            rows = [(self.key(live), self.value(), self.memo()) for _ in range(rng.randrange(2, 5))]
            values = ", ".join("(?, ?, ?)" for _ in rows)
            return "sql", f"INSERT INTO t (id, v, m) VALUES {values}", tuple(
                x for row in rows for x in row)
        if kind == "many":
            rows = [(self.key(live), self.value(), self.memo()) for _ in range(rng.randrange(2, 6))]
            return "many", "INSERT INTO t (id, v, m) VALUES (?, ?, ?)", rows
        if kind == "update":
            return "sql", "UPDATE t SET v = v + ?, m = coalesce(m, '') || ? WHERE id % 3 = ?", (
                rng.choice([1, 7, 3000, 9000]), "u", rng.randrange(3))
        if kind == "update_key":
            if not live:
                return self.next(live, in_transaction)
            return "sql", "UPDATE t SET id = ? WHERE id = ?", (self.key(live), rng.choice(live))
        if not live:
            return self.next(live, in_transaction)
        victim = rng.choice(live)
        self.deleted.add(victim)
        return "sql", "DELETE FROM t WHERE id = ?", (victim,)


def run_seed(folder, fmt, autocommit, seed):
    rng = random.Random(seed)
    run = Run(folder, fmt, autocommit)
    script = Script(rng, deletes=fmt != "Codebase")  # Codebase records cannot be deleted
    try:
        for _ in range(STEPS):
            live = [k for (k,) in run.rows(run.model, "SELECT id FROM t") if k is not None]
            kind, sql, params = script.next(live, run.model.in_transaction)
            if kind == "sql" and sql.startswith("UPDATE t SET id"):
                # The key a row leaves is a deleted key for the tag as well: not taken again.
                script.deleted.add(params[1])
            run.step(kind, sql, params)
            if not run.model.in_transaction:
                script.points.clear()
            keys = sorted(set(live) | {p for p in params if isinstance(p, int)}
                          if not isinstance(params, list) else set(live))
            run.check(keys[:6])
        run.close_and_reread()
    finally:
        try:
            run.conn.close()
        except travo.Error:
            pass


@pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit", "connection"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_random_transactions_match_sqlite(tmp_path, fmt, autocommit):
    for seed in range(FIRST_SEED, FIRST_SEED + SEEDS):
        folder = tmp_path / f"s{seed}"
        folder.mkdir()
        run_seed(folder, fmt, autocommit, seed * 7919 + FORMATS.index(fmt))
