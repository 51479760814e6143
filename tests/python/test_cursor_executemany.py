"""executemany over many rows: the rows are bound and run a chunk at a time (CHUNK rows), and the
whole call still acts as one statement: every row written once and in order, rowcount the sum,
each row's values bound as they are, and a row that fails in any chunk leaves the files
as they were."""

import contextlib
import datetime
import re

import dbfread
import pytest

import travo
from sqlfolder import folder_bytes, standard_table, table_bytes

CHUNK = 4096  # the rows the module binds and runs together

COLUMNS = "ID NUMERIC(9,0), NAME CHAR(12), AMOUNT NUMERIC(10,2), BORN DATE, OK LOGICAL"


def make_table(folder, **keys):
    conn = travo.connect(Database=str(folder), DBFFormat="dBaseIII", **keys)
    conn.cursor().execute(f"CREATE TABLE t ({COLUMNS})")
    return conn


def row(i):
    return (i, f"n{i}", round(i * 0.25, 2), datetime.date(2000 + i % 20, 1 + i % 12, 1 + i % 28),
            i % 3 == 0)


def read_back(conn):
    return conn.cursor().execute("SELECT * FROM t ORDER BY rowid").fetchall()


@contextlib.contextmanager
def refused(error, message):
    """The block raises error itself, no subclass of it, with exactly message."""
    with pytest.raises(error, match=f"^{re.escape(message)}$") as info:
        yield info
    assert info.type is error


ID_TOO_WIDE = 'Value 1000000000000 does not fit the field "ID" (width 9, 0 decimals)'


@pytest.mark.parametrize("count", [2, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, 2 * CHUNK + 1])
def test_every_row_once_in_order_around_the_chunk_size(tmp_path, count):
    conn = make_table(tmp_path)
    cur = conn.cursor()
    rows = [row(i) for i in range(count)]
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", rows)
    assert cur.rowcount == count
    got = read_back(conn)
    assert [tuple(r) for r in got] == [tuple(float(v) if k == 2 else v for k, v in enumerate(r))
                                       for r in rows]
    conn.close()
    # The independent reader sees the same records.
    table = dbfread.DBF(str(tmp_path / "t.dbf"), load=True)
    assert len(table.records) == count
    assert [r["ID"] for r in table.records] == list(range(count))
    assert table.records[-1]["NAME"] == f"n{count - 1}"


def test_rows_given_as_an_iterator_of_mixed_containers(tmp_path):
    conn = make_table(tmp_path)
    cur = conn.cursor()
    count = CHUNK + 10

    def rows():
        for i in range(count):
            values = row(i)
            if i % 3 == 0:
                yield list(values)
            elif i % 3 == 1:
                yield {str(k + 1): v for k, v in enumerate(values)}
            else:
                yield iter(values)  # a row that is itself drained once

    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", rows())
    assert cur.rowcount == count
    assert [r[0] for r in read_back(conn)] == list(range(count))
    conn.close()


def outcome(folder, column, values):
    """What executemany makes of values in one column: the values read back, or the error."""
    conn = make_table(folder)
    cur = conn.cursor()
    try:
        cur.executemany(f"INSERT INTO t (ID, {column}) VALUES (:1, :2)",
                        [(i, v) for i, v in enumerate(values)])
    except travo.Error as e:
        conn.close()
        return ("error", type(e).__name__, str(e))
    got = [r[0] for r in conn.cursor().execute(f"SELECT {column} FROM t ORDER BY rowid")]
    conn.close()
    return ("ok", got[0], got[-1])


# Each row's values bind as they are, in whichever chunk they fall: a later value of another kind
# fares as it does in a short call.
MIXED = [
    ("AMOUNT", 1, 2.75),
    ("AMOUNT", 1, "12"),
    ("AMOUNT", 1.5, 7),
    ("NAME", "text", 42),
    ("NAME", 42, "text"),
    ("BORN", datetime.date(2020, 5, 6), "2021-01-02"),
    ("OK", True, 0),
    ("AMOUNT", None, 3.5),
]


@pytest.mark.parametrize("column, first, last", MIXED)
def test_kinds_settled_over_all_rows(tmp_path, column, first, last):
    (tmp_path / "short").mkdir()
    (tmp_path / "long").mkdir()
    short = outcome(tmp_path / "short", column, [first, last])
    long = outcome(tmp_path / "long", column, [first] * (CHUNK + 5) + [last])
    # Where the first rows fail too, the first chunk may fail on its own before the last row's
    # value is converted: the message can differ, the outcome not.
    assert long[:2] == short[:2]
    if short[0] == "ok" or first != 42:
        assert long == short


@pytest.mark.parametrize("autocommit", [True, False])
def test_a_failing_row_in_the_last_chunk_leaves_the_files_as_they_were(tmp_path, autocommit):
    conn = make_table(tmp_path)
    conn.cursor().executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", [row(1), row(2)])
    conn.close()
    before = folder_bytes(tmp_path)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII", Autocommit=autocommit)
    cur = conn.cursor()
    rows = [row(i) for i in range(2 * CHUNK + 3)]
    rows[-1] = (10 ** 12,) + rows[-1][1:]  # wider than the field: refused when it is written
    with refused(travo.OperationalError, ID_TOO_WIDE):
        cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", rows)
    # With autocommit off the transaction the call opened stays open, as in sqlite3, its
    # journal beside the table.
    assert table_bytes(tmp_path) == before
    assert len(read_back(conn)) == 2
    # The connection goes on: a later call writes.
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", rows[:-1])
    assert cur.rowcount == len(rows) - 1
    if not autocommit:
        conn.commit()
    assert len(read_back(conn)) == 2 + len(rows) - 1
    conn.close()


def test_a_failing_chunk_inside_an_open_transaction_undoes_only_the_statement(tmp_path):
    standard_table(tmp_path, "db3", "t")
    before = folder_bytes(tmp_path)
    conn = travo.connect(Database=str(tmp_path), Autocommit=False)
    cur = conn.cursor()
    cur.execute("UPDATE t SET qty = 2 WHERE name = 'Alpha'")
    rows = [(f"r{i}", i % 1000) for i in range(CHUNK + 2)] + [("bad", 10 ** 9)]
    with refused(travo.OperationalError,
                 'Value 1000000000 does not fit the field "QTY" (width 5, 0 decimals)'):
        cur.executemany("INSERT INTO t (name, qty) VALUES (:1, :2)", rows)
    # The earlier change of the transaction stays; none of the call's rows does.
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (3,)
    assert cur.execute("SELECT qty FROM t WHERE name = 'Alpha'").fetchone() == (2,)
    conn.rollback()
    assert folder_bytes(tmp_path) == before
    conn.close()


@pytest.mark.parametrize("bad, message", [
    ((1, "x"), "Incorrect number of bindings supplied. The current statement uses 5, and there "
               "are 2 supplied."),
    ((1, "x", 2.0, None, True, 5), "Incorrect number of bindings supplied. The current statement "
                                   "uses 5, and there are 6 supplied."),
    ({"1": 1, "nope": 2}, "You did not supply a value for binding parameter :2."),
])
def test_a_malformed_row_in_a_later_chunk_is_refused_before_any_row_runs(tmp_path, bad, message):
    conn = make_table(tmp_path)
    before = folder_bytes(tmp_path)
    cur = conn.cursor()
    rows = [row(i) for i in range(CHUNK + 7)] + [bad]
    with refused(travo.ProgrammingError, message):
        cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", rows)
    assert folder_bytes(tmp_path) == before
    assert read_back(conn) == []
    conn.close()


def test_updates_over_chunks_count_every_row_changed(tmp_path):
    conn = make_table(tmp_path)
    cur = conn.cursor()
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", [row(i) for i in range(100)])
    # Each row matches one record, except every tenth that matches none.
    params = [(f"u{i}", i if i % 10 else -1) for i in range(CHUNK + 50)]
    cur.executemany("UPDATE t SET NAME = :1 WHERE ID = :2", params)
    assert cur.rowcount == 90
    names = [r[0] for r in cur.execute("SELECT NAME FROM t ORDER BY ID")]
    assert names == [f"n{i}" if i % 10 == 0 else f"u{i}" for i in range(100)]
    conn.close()


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_statements_undone_inside_a_run_of_appends_leave_the_others(tmp_path, end):
    # Appends of one transaction follow each other in the file: a failing statement that
    # continues them, with updates and deletes between them, takes back only its own records.
    conn = make_table(tmp_path)
    conn.close()
    before = folder_bytes(tmp_path)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII", Autocommit=False)
    cur = conn.cursor()
    insert = "INSERT INTO t VALUES (:1, :2, :3, :4, :5)"
    failing = [row(i) for i in range(100, 100 + CHUNK + 3)]
    failing[-1] = (10 ** 12,) + failing[-1][1:]
    cur.executemany(insert, [row(i) for i in range(5)])
    with refused(travo.OperationalError, ID_TOO_WIDE):
        cur.executemany(insert, failing)
    cur.execute("UPDATE t SET NAME = 'changed' WHERE ID = 2")
    cur.executemany(insert, [row(i) for i in range(5, 8)])
    with refused(travo.OperationalError, ID_TOO_WIDE):
        cur.executemany(insert, failing[-3:])
    cur.execute("DELETE FROM t WHERE ID = 6")
    cur.execute(insert, row(8))
    with refused(travo.OperationalError, ID_TOO_WIDE):
        cur.executemany(insert, failing)
    cur.executemany(insert, [row(9), row(10)])
    expected = [i for i in range(11) if i != 6]
    assert [r[0] for r in read_back(conn)] == expected
    if end == "rollback":
        conn.rollback()
        conn.close()
        assert folder_bytes(tmp_path) == before
        return
    conn.commit()
    conn.close()
    table = dbfread.DBF(str(tmp_path / "t.dbf"), load=True)
    assert [r["ID"] for r in table.records] == expected
    assert [r["NAME"] for r in table.records] == ["changed" if i == 2 else f"n{i}"
                                                  for i in expected]
    # What the failing statements wrote stays in the file as deleted records, or goes with it.
    assert all(r["ID"] in (6,) or r["ID"] >= 100 for r in table.deleted)


def sql_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


def assert_bound_rows_write_as_literals(tmp_path, columns, rows):
    """The rows written by executemany and the same rows written as SQL literals give the same
    table file."""
    files = []
    for name, bound in (("bound", True), ("literal", False)):
        folder = tmp_path / name
        folder.mkdir()
        conn = travo.connect(Database=str(folder), DBFFormat="dBaseIII")
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE t ({columns})")
        if bound:
            cur.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(rows[0]))})", rows)
        else:
            for r in rows:
                cur.execute(f"INSERT INTO t VALUES ({', '.join(map(sql_literal, r))})")
        conn.commit()
        conn.close()
        files.append((folder / "t.dbf").read_bytes())
    assert files[0][4:] == files[1][4:]  # the date of the last update aside


def test_bound_numbers_and_text_write_the_bytes_of_the_same_values_written_as_literals(tmp_path):
    # Integers, floats and text bound from Python take a direct path to the parameter; the same
    # values spelt in the statement go through SQLite's own values. Both must write one file.
    ints = [0, -1, 7, 2**20, -(2**20), 999999999, -99999999, None]
    floats = [0.0, -0.0, 1.0005, -1.0005, 2.675, 1e7, -1e-9, 0.1, 99999.995, None]
    texts = ["", "a", "  lead", "trail  ", "x" * 30, "\u00fcml\u00e4ut", "it's", None]
    rows = [(ints[i % len(ints)], texts[i % len(texts)], floats[i % len(floats)])
            for i in range(CHUNK + 40)]
    rows[:3] = [(None, None, None)] * 3  # NULLs before the first value of each column
    columns = "I NUMERIC(9,0), S CHAR(20), F NUMERIC(12,3)"
    assert_bound_rows_write_as_literals(tmp_path, columns, rows)


def test_text_of_each_chunk_replaces_the_last_chunks_text_in_every_slot(tmp_path):
    # A slot of a chunk keeps its text buffer for the next chunk: a shorter, longer, empty or NULL
    # text after another must still write exactly its own bytes.
    texts = ["x" * 30, "", "ab", None, "\u00fcml\u00e4ut \u65e5\u672c", "  lead", "y" * 19]
    rows = [(i, texts[i % len(texts)], texts[(i * 3 + 1) % len(texts)])
            for i in range(2 * CHUNK + 5)]
    assert_bound_rows_write_as_literals(tmp_path, "I NUMERIC(9,0), S CHAR(20), T CHAR(5)", rows)


def test_bound_dates_reach_sqlite_as_the_text_of_the_date_format(tmp_path):
    conn = make_table(tmp_path)
    cur = conn.cursor()
    cases = [(datetime.date(1, 1, 1), "0001-01-01"), (datetime.date(99, 12, 31), "0099-12-31"),
             (datetime.date(999, 2, 3), "0999-02-03"), (datetime.date(1899, 12, 30), "1899-12-30"),
             (datetime.date(1900, 2, 28), "1900-02-28"), (datetime.date(2024, 2, 29), "2024-02-29"),
             (datetime.date(9999, 12, 31), "9999-12-31")]
    for value, text in cases:
        assert cur.execute("SELECT ? || ''", (value,)).fetchall() == [(text,)]


def written_file(folder, columns, rows):
    """The table file executemany writes of rows (the date of the last update aside)."""
    folder.mkdir()
    conn = travo.connect(Database=str(folder), DBFFormat="dBaseIII")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    cur.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(rows[0]))})", rows)
    conn.commit()
    conn.close()
    return (folder / "t.dbf").read_bytes()[4:]


class Day(datetime.date):
    pass


def test_dates_and_logicals_in_each_form_python_gives_them_write_the_same_bytes(tmp_path):
    # A date goes from its object straight into the parameter; a date-time, a date of a subclass
    # and the date's text take other ways to the same field bytes, as do 1 and 0 and 'T' and 'F'
    # for True and False.
    days = [datetime.date(1, 1, 1), datetime.date(99, 12, 31), datetime.date(1899, 12, 29),
            datetime.date(1899, 12, 30), datetime.date(1899, 12, 31), datetime.date(1900, 2, 28),
            datetime.date(1900, 3, 1), datetime.date(2000, 2, 29), datetime.date(2024, 2, 29),
            datetime.date(9999, 12, 31), None]
    flags = [True, False, None, False]
    forms = {
        "date": (lambda d: d, lambda f: f),
        "subclass": (lambda d: d and Day(d.year, d.month, d.day), lambda f: f),
        "midnight": (lambda d: d and datetime.datetime(d.year, d.month, d.day),
                     lambda f: None if f is None else int(f)),
        "text": (lambda d: d and d.isoformat(), lambda f: None if f is None else "TF"[not f]),
    }
    files = {}
    for name, (day, flag) in forms.items():
        rows = [(day(days[i % len(days)]), flag(flags[i % len(flags)]), i)
                for i in range(CHUNK + 17)]
        files[name] = written_file(tmp_path / name, "D DATE, L LOGICAL, I NUMERIC(6,0)", rows)
    assert {name: f == files["date"] for name, f in files.items()} == dict.fromkeys(files, True)


def test_text_with_zero_bytes_and_text_of_every_length_reads_back_over_chunks(tmp_path):
    # The text of a chunk's rows is handed to SQLite where the parameters hold it; a zero byte
    # inside the text must not end it, and every row keeps its own text when the next chunk's
    # text takes the buffers.
    texts = ["a\x00b", "\x00", "", "x" * 40, "\u00fc\u00df", "tail\x00", "t" * 17, None]
    conn = make_table(tmp_path)
    cur = conn.cursor()
    rows = [(i, texts[i % len(texts)]) for i in range(2 * CHUNK + 3)]
    cur.executemany("INSERT INTO t (ID, NAME) VALUES (?, ?)", rows)
    # The same statement again, for one row and for a few, after the batches.
    cur.execute("INSERT INTO t (ID, NAME) VALUES (?, ?)", (-1, "one\x00row"))
    cur.executemany("INSERT INTO t (ID, NAME) VALUES (?, ?)", [(-2, "zz"), (-3, None)])
    got = cur.execute("SELECT ID, NAME FROM t ORDER BY rowid").fetchall()

    def stored(text):  # what a CHAR(12) field gives back: cut to its width, padding dropped
        field = b"" if text is None else text.encode()[:12]
        return field.decode(errors="ignore").rstrip(" \x00") if field.strip(b" ") else None

    expected = [(i, stored(t)) for i, t in rows] + [(-1, "one\x00row"), (-2, "zz"), (-3, None)]
    assert [tuple(r) for r in got] == expected


class Whole(int):
    pass


class Real(float):
    pass


class Words(str):
    pass


def test_values_of_subclasses_write_as_the_built_in_values(tmp_path):
    # Values of the built-in types are told by their exact types; values of subclasses by the
    # general tests, which must come to the same kinds.
    values = [(7, 2.5, "seven"), (-12, -0.125, ""), (0, 1e9, "\u00fcber"), (None, None, None),
              (True, 3.0, "x" * 20)]
    rows = [values[i % len(values)] + (i,) for i in range(CHUNK + 9)]
    columns = "N NUMERIC(10,0), F NUMERIC(14,3), S CHAR(12), I NUMERIC(6,0)"
    built_in = written_file(tmp_path / "built_in", columns, rows)
    wrapped = [(v if v is None or isinstance(v, bool) else Whole(v), None if f is None else Real(f),
                None if s is None else Words(s), i) for v, f, s, i in rows]
    assert written_file(tmp_path / "subclasses", columns, wrapped) == built_in
