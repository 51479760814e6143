"""Index tags kept under random writes, against sqlite3 running the same statements.

A table with a candidate (UNIQUE) tag on its id and tags on a text, a numeric and a date field, in
a compound (.cdx: Visual FoxPro, FoxPro 2) or multiple (.mdx: dBase IV) index; a random run of
INSERT (single and multi-row), UPDATE and DELETE, inside transactions committed or rolled back and
outside them, some statements refused part-way by the candidate tag. The text keys are chosen to
stress the compressed leaves: long shared prefixes, keys differing in their last byte only,
trailing blanks and blank keys, bytes below the blank, one key over many records (the order of
record numbers inside equal keys); the numbers are negative, zero and fractional, the dates
partly blank. Every other seed the text tag is descending.

After every statement the answers through the tags (equality, range, ORDER BY with LIMIT, COUNT)
equal sqlite3's. Outside a transaction, every few statements: the same answers from a connection
that searches through indexes it builds itself (the tags not read); the entries of every tag as an
independent reader (XBase::Index) walks them, equal to the keys and record numbers the records
give, in order; and a new connection opens the index (checking its trees) and answers alike.
Last the tags kept change by change equal the tags REINDEX builds from the records.

TRAVO_INDEX_SEEDS=N runs N seeds a format instead of the CI's few, from TRAVO_INDEX_FIRST_SEED."""

import datetime
import os
import random
import sqlite3
import struct

import pytest

import travo
from dbfbytes import read_table
from xbase_reader import xbase_entries

FORMATS = [("VisualFoxPro", "cdx"), ("FoxPro2", "cdx"), ("dBaseIV", "mdx")]
SEEDS = int(os.environ.get("TRAVO_INDEX_SEEDS", "2"))
FIRST_SEED = int(os.environ.get("TRAVO_INDEX_FIRST_SEED", "0"))
STEPS = 40
CHECK_FILES_EVERY = 6
NAME_LENGTH = 12

# Text keys: a few long prefixes whose keys differ late, in the last byte, by a byte below the
# blank or by trailing blanks.
PREFIXES = ["KKKKKKKKKK", "KKKKKKKKKJ", "KKKKK", "KKKKK\x01", "A", ""]
TAILS = ["", "A", "B", "Z", "\x01", "\x1f", "\x01A", " A", "AA", "A\x01", "ZZ"]


class Name(str):
    """Text written to the name field: the model holds it as travo reads it back."""


def name_key(rng):
    if rng.random() < 0.08:
        return Name(rng.choice(["", " ", "KKKKKKKKKK  ", "\x01"]))
    return Name((rng.choice(PREFIXES) + rng.choice(TAILS))[:NAME_LENGTH])


def number(rng):
    return rng.choice([0, 0.0, -0.25, 0.25, -1, 1, -12.5, 12.5, -9999.75, 9999.75,
                       rng.randrange(-400, 400) / 4])


def date(rng):
    if rng.random() < 0.25:
        return None
    return (datetime.date(1999, 12, 20) + datetime.timedelta(days=rng.randrange(30))).isoformat()


BELOW_BLANK = "".join(map(chr, range(0x21)))


def plain(value):
    """A value as both sides give it: numbers as floats, dates as ISO text."""
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, datetime.date):
        return value.isoformat()
    return value


def tag_entries(path, tag):
    """(record number, key) of the tag's entries in its order, read by XBase::Index. Where a
    compound index's key shares blanks the key before it left off, the reader repeats them as
    zeros: they are blanks again (the text keys written hold no zero)."""
    entries = xbase_entries(path, tag)
    return [(n, key.replace(b"\0", b" ")) for n, key in entries] if tag == "NAME" else entries


def make_descending(path, tag):
    """Marks the (empty) tag descending, as SQL cannot make it: the descending word of its
    header in a compound index, the flag of its key format in a multiple index."""
    data = bytearray(path.read_bytes())
    name = tag.encode("ascii")
    if path.suffix == ".mdx":
        for i in range(struct.unpack_from("<H", data, 28)[0]):
            entry = 512 + 32 * (i + 1)
            if data[entry + 4:entry + 15].rstrip(b"\0") == name:
                data[struct.unpack_from("<I", data, entry)[0] * 512 + 8] |= 0x08
                break
        else:
            raise AssertionError(f"no tag {tag}")
    else:
        # The tag's header: the one whose key expression, at 512, is the field's name.
        headers = [at for at in range(0, len(data) - 1024, 512)
                   if data[at + 512:at + 513 + len(name)].upper() == name + b"\0"]
        assert len(headers) == 1, headers
        struct.pack_into("<H", data, headers[0] + 502, 1)
    path.write_bytes(bytes(data))


class Run:
    """A travo connection and its sqlite3 model, statement by statement."""

    def __init__(self, folder, fmt, ext, rng, descending=False):
        self.folder, self.fmt, self.ext, self.rng = str(folder), fmt, ext, rng
        self.descending = descending
        self.folder_path = folder
        self.path = folder / f"t.{ext}"
        conn = travo.connect(Database=self.folder, DBFFormat=fmt)
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE t (id NUMERIC(6,0) UNIQUE, name CHAR({NAME_LENGTH}), "
                    "n NUMERIC(8,2), d DATE)")
        for tag in ("name", "n", "d"):
            cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
        conn.close()
        if descending:
            make_descending(self.path, "NAME")
        self.conn = travo.connect(Database=self.folder, DBFFormat=fmt)
        self.model = sqlite3.connect(":memory:", isolation_level=None)
        self.model.execute("CREATE TABLE t (rid INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "id INTEGER UNIQUE, name TEXT, n REAL, d TEXT)")
        self.log = []
        self.next_id = 1

    def as_read(self, text):
        """Text as travo reads the field back: without its trailing characters up to the blank;
        a field of blanks is NULL where the format has no nulls."""
        if not text.strip(" ") and self.fmt != "VisualFoxPro":
            return None
        return text.rstrip(BELOW_BLANK)

    def name(self):
        """A text key; where a blank field is NULL, none that reads as '' without being blank
        (an update to '' leaves such a field as it is, reading '' still, where the model would
        hold NULL)."""
        text = name_key(self.rng)
        if self.fmt != "VisualFoxPro" and text.strip(" ") and not text.rstrip(BELOW_BLANK):
            text = Name(text + "A")
        return text

    def sides(self, params):
        """The parameters travo takes and the model's, a Name as travo reads it back."""
        return (tuple(str(p) if isinstance(p, Name) else p for p in params),
                tuple(self.as_read(p) if isinstance(p, Name) else p for p in params))

    def new_id(self):
        # A deleted record keeps its key in the candidate tag: an id is never taken twice.
        self.next_id += 1
        return self.next_id - 1

    def row(self):
        return (self.new_id(), self.name(), number(self.rng), date(self.rng))

    def live_ids(self):
        return [i for (i,) in self.model.execute("SELECT id FROM t ORDER BY id")]

    def step(self, sql, params=()):
        self.log.append((sql, params))
        outcome = []
        for side, args in zip((self.conn.cursor(), self.model), self.sides(params)):
            try:
                side.execute(sql, args)
                outcome.append(None)
            except (travo.Error, sqlite3.Error) as e:
                outcome.append(e)
        assert (outcome[0] is None) == (outcome[1] is None), (outcome, self.log[-4:])

    def statement(self):
        """A random statement and its parameters."""
        rng = self.rng
        ids = self.live_ids()
        kind = rng.choice(["insert", "insert", "insert_many", "insert_many", "insert_refused",
                           "update_name", "update_name", "update_name_through",
                           "update_name_through", "update_one", "update_number",
                           "update_refused", "update_id", "delete", "delete_key", "delete_some",
                           "begin", "commit", "rollback"])
        in_tx = self.model.in_transaction
        if kind == "begin":
            return ("BEGIN", ()) if not in_tx else self.statement()
        if kind in ("commit", "rollback"):
            return (kind.upper(), ()) if in_tx else self.statement()
        if kind == "insert" or (not ids and kind not in ("insert_many",)):
            return "INSERT INTO t (id, name, n, d) VALUES (?, ?, ?, ?)", self.row()
        if kind in ("insert_many", "insert_refused"):
            rows = [self.row() for _ in range(rng.randrange(2, 12))]
            if kind == "insert_refused":
                at = rng.randrange(1, len(rows))
                rows[at] = (rng.choice(ids + [rows[0][0]]),) + rows[at][1:]
            values = ", ".join("(?, ?, ?, ?)" for _ in rows)
            return (f"INSERT INTO t (id, name, n, d) VALUES {values}",
                    tuple(x for row in rows for x in row))
        if kind == "update_name":
            # One key over many records, or keys moved within a prefix.
            return ("UPDATE t SET name = ? WHERE id % ? = ?",
                    (self.name(), rng.choice([2, 3, 5, 7]), rng.randrange(2)))
        if kind == "update_name_through":
            # The rows visited in the order of another tag: one key goes into the name tag for
            # record numbers out of their order, each after the one put in before it.
            if rng.random() < 0.5:
                lo, hi = sorted((number(rng), number(rng)))
                return "UPDATE t SET name = ? WHERE n BETWEEN ? AND ?", (self.name(), lo, hi)
            return "UPDATE t SET name = ? WHERE d >= ?", (self.name(), date(rng) or "2000-01-01")
        if kind == "update_one":
            return "UPDATE t SET name = ?, d = ? WHERE id = ?", (
                self.name(), date(rng), rng.choice(ids))
        if kind == "update_number":
            return "UPDATE t SET n = ? WHERE id BETWEEN ? AND ?", (
                number(rng), rng.choice(ids), rng.choice(ids))
        if kind == "update_refused":
            # The rows before the one taking a live id have their keys changed when it is
            # refused.
            victim, taken = rng.choice(ids), rng.choice(ids)
            if victim == taken:
                return self.statement()
            return ("UPDATE t SET name = ?, n = -n, id = CASE WHEN id = ? THEN ? ELSE id END "
                    "WHERE id >= ?", (self.name(), victim, taken, rng.choice(ids[:4])))
        if kind == "update_id":
            return "UPDATE t SET id = ? WHERE id = ?", (self.new_id(), rng.choice(ids))
        if kind == "delete":
            return "DELETE FROM t WHERE id = ?", (rng.choice(ids),)
        if kind == "delete_key":
            return "DELETE FROM t WHERE name = ?", (self.as_read(self.name()),)
        return "DELETE FROM t WHERE id % ? = ?", (rng.choice([3, 4, 6]), rng.randrange(3))

    # Answers --------------------------------------------------------------------------------

    def queries(self):
        """Queries through every tag, their bounds drawn from the keys the run puts in."""
        rng = self.rng
        # Bounds as the values read back (else SQLite's own comparisons differ from the keys').
        a, b = sorted((self.as_read(self.name()) or "", self.as_read(self.name()) or ""))
        lo, hi = sorted((number(rng), number(rng)))
        day = date(rng) or "2000-01-01"
        limit = rng.choice([1, 3, 10])
        return [
            ("SELECT rowid, id FROM t WHERE name = ? ORDER BY rowid", (a,)),
            ("SELECT name, rowid FROM t WHERE name BETWEEN ? AND ? ORDER BY name, rowid", (a, b)),
            ("SELECT name, rowid FROM t WHERE name > ? ORDER BY name, rowid LIMIT ?", (a, limit)),
            ("SELECT name, rowid FROM t WHERE name < ? ORDER BY name DESC, rowid LIMIT ?",
             (b, limit)),
            ("SELECT name, rowid FROM t ORDER BY name, rowid LIMIT ?", (limit,)),
            ("SELECT count(*) FROM t WHERE name >= ?", (a,)),
            ("SELECT count(*) FROM t WHERE name < ?", (b,)),
            ("SELECT n, rowid FROM t WHERE n BETWEEN ? AND ? ORDER BY n, rowid", (lo, hi)),
            ("SELECT n, rowid FROM t WHERE n = ? ORDER BY rowid", (lo,)),
            ("SELECT count(*) FROM t WHERE n < ?", (hi,)),
            ("SELECT n, rowid FROM t ORDER BY n DESC, rowid LIMIT ?", (limit,)),
            ("SELECT d, rowid FROM t WHERE d >= ? ORDER BY d, rowid", (day,)),
            ("SELECT count(*) FROM t WHERE d < ?", (day,)),
            ("SELECT count(*) FROM t WHERE d IS NULL", ()),
            ("SELECT rowid, name, n, d FROM t WHERE id = ?", (rng.choice(self.live_ids() or [0]),)),
        ]

    @staticmethod
    def answer(conn, sql, params):
        cur = conn if isinstance(conn, sqlite3.Connection) else conn.cursor()
        return [tuple(plain(v) for v in row) for row in cur.execute(sql, params).fetchall()]

    def check_answers(self, conn, where):
        for sql, params in self.queries():
            assert self.answer(conn, sql, params) == self.answer(self.model, sql, params), \
                (where, sql, params, self.log[-4:])

    # The files ------------------------------------------------------------------------------

    def check_files(self):
        """Outside a transaction: the tags as another reader walks them, the answers of a
        connection that reads no tag, and of one that opens the index anew."""
        table = read_table((self.folder_path / "t.dbf").read_bytes())
        # Deleted records keep their keys (every record is in the tag); a nullable field's keys
        # lead with the flag byte of a value that is not null. In a compound index the reader
        # drops a key's trailing blanks.
        flag = b"\x80" if self.fmt == "VisualFoxPro" else b""
        names = [flag + table.values(r)[1] for r in table.records]
        want = [(key.rstrip(b" "), n) for key, n in sorted(zip(names, range(1, len(names) + 1)))]
        got = [(key.rstrip(b" "), n) for n, key in tag_entries(self.path, "NAME")]
        if self.descending and self.ext == "mdx":
            # Held from the highest key down (a compound index holds a descending tag as an
            # ascending one, read backwards); equal keys in the order they went in.
            assert [k for k, _ in got] == [k for k, _ in reversed(want)], self.log[-6:]
            got, want = sorted(got), sorted(want)
        assert got == want, self.log[-6:]
        ids = {n: int(table.values(r)[0]) for n, r in enumerate(table.records, 1)}
        got = [n for n, _ in tag_entries(self.path, "ID")]
        assert got == sorted(ids, key=lambda r: ids[r]), self.log[-6:]
        # The numbers and dates in the order of the live rows (blank dates first).
        for tag, column, blank in (("N", "n", 0), ("D", "d", "")):
            values = dict(self.model.execute(f"SELECT rid, {column} FROM t").fetchall())
            got = [n for n, _ in tag_entries(self.path, tag) if n in values]
            want = sorted(values, key=lambda r: (blank if values[r] is None else values[r], r))
            assert got == want, (tag, self.log[-6:])
        for reading in ("Local", "Native"):
            other = travo.connect(Database=self.folder, DBFFormat=self.fmt,
                                  IndexOnReading=reading)
            try:
                self.check_answers(other, reading)
            finally:
                other.close()


def run_seed(folder, fmt, ext, seed):
    run = Run(folder, fmt, ext, random.Random(seed), descending=seed % 2 == 1)
    try:
        # Enough rows for a few leaves a tag, then the random statements.
        rows = [run.row() for _ in range(120)]
        values = ", ".join("(?, ?, ?, ?)" for _ in rows)
        run.step(f"INSERT INTO t (id, name, n, d) VALUES {values}",
                 tuple(x for row in rows for x in row))
        for i in range(STEPS):
            sql, params = run.statement()
            run.step(sql, params)
            run.check_answers(run.conn, "tags")
            if i % CHECK_FILES_EVERY == 0 and not run.model.in_transaction:
                run.check_files()
        if run.model.in_transaction:
            run.step("COMMIT")
        run.check_files()
        # The tags kept change by change are the tags built from the records at once.
        run.conn.close()
        kept = {tag: tag_entries(run.path, tag) for tag in ("ID", "NAME", "N", "D")}
        run.conn = travo.connect(Database=run.folder, DBFFormat=fmt)
        run.conn.cursor().execute("REINDEX t")
        run.conn.close()
        again = {tag: tag_entries(run.path, tag) for tag in kept}
        if run.descending and ext == "mdx":
            # Equal keys of a descending tag stand in the order they went in; a rebuild puts
            # them in record number order, from the highest.
            for entries in (kept, again):
                entries["NAME"] = ([k for _, k in entries["NAME"]], sorted(entries["NAME"]))
        assert again == kept
    finally:
        try:
            run.conn.close()
        except travo.Error:
            pass  # closed already


@pytest.mark.parametrize("fmt, ext", FORMATS, ids=[f for f, _ in FORMATS])
def test_random_writes_keep_the_tags_as_sqlite_answers(tmp_path, fmt, ext):
    for seed in range(FIRST_SEED, FIRST_SEED + SEEDS):
        folder = tmp_path / f"s{seed}"
        folder.mkdir()
        run_seed(folder, fmt, ext, seed * 7919 + FORMATS.index((fmt, ext)))
