"""Fetching: fetchone, fetchmany with arraysize, fetchall, iteration, next() and scroll, with the
cursor's state and rownumber after each."""

import datetime

import pytest

import travo
from sqlfolder import standard_table

ROWS = [(-42,), (1,), (99999,)]


@pytest.fixture
def cur(tmp_path):
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path))
    cursor = conn.cursor()
    cursor.execute("SELECT qty FROM t ORDER BY qty")
    yield cursor
    conn.close()


def state(cur):
    return repr(cur).rsplit("cursor state: ", 1)[1][:-1]


def test_fetchone_walks_the_rows(cur):
    assert state(cur) == "EXECUTED" and cur.rownumber == 0
    for n, row in enumerate(ROWS, 1):
        assert cur.fetchone() == row
        assert cur.rownumber == n
        assert state(cur) == "FETCHING"
    assert cur.fetchone() is None
    assert state(cur) == "FETCHED" and cur.rownumber == 3
    assert cur.fetchone() is None
    assert cur.fetchall() == [] and cur.fetchmany(5) == []


def test_fetchmany_sizes(cur):
    assert cur.fetchmany() == ROWS[:1]
    assert cur.fetchmany(size=-5) == ROWS[1:2]
    cur.arraysize = 5
    assert cur.fetchmany() == ROWS[2:]
    assert state(cur) == "FETCHED"


def test_fetchmany_with_arraysize_zero(cur):
    cur.arraysize = 0
    assert cur.fetchmany() == ROWS[:1]
    assert cur.arraysize == 1
    cur.arraysize = -3
    assert cur.fetchmany(0) == ROWS[1:2]
    assert cur.arraysize == 1
    with pytest.raises(TypeError):
        cur.fetchmany("x")
    with pytest.raises(TypeError):
        cur.arraysize = "x"


def test_fetchall_after_some_rows(cur):
    cur.fetchone()
    assert cur.fetchall() == ROWS[1:]
    assert cur.fetchall() == []
    assert cur.rowcount == 3


def test_iteration_and_next(cur):
    assert iter(cur) is cur
    assert list(cur) == ROWS
    cur.execute("SELECT qty FROM t ORDER BY qty")
    assert [cur.next() for _ in range(3)] == ROWS
    with pytest.raises(StopIteration) as info:
        cur.next()
    assert info.value.value is cur
    assert next(iter(cur), "end") == "end"


def test_an_empty_result(cur):
    cur.execute("SELECT qty FROM t WHERE qty > 1000000")
    assert cur.rowcount == 0
    assert cur.fetchone() is None and cur.fetchall() == [] and list(cur) == []
    assert cur.description[0][0] == "qty" or cur.description[0][0] == "QTY"
    with pytest.raises(IndexError):
        cur.scroll(1, "absolute")
    assert cur.scroll(0, "absolute") is cur


@pytest.mark.parametrize("moves, expected", [
    # (value, mode, rows fetched before) ... then the row the next fetchone gives
    ([(0, "absolute", 0)], ROWS[0]),
    ([(2, "absolute", 0)], ROWS[2]),
    ([(1, None, 0)], ROWS[1]),
    ([(0, "ABSOLUTE", 3)], ROWS[0]),
    ([(-1, "relative", 3)], ROWS[2]),
    ([(-2, "relative", 3)], ROWS[1]),
    ([(-3, "Relative", 3)], ROWS[0]),
    ([(1, "absolute", 2)], ROWS[1]),
    ([(-1, None, 2)], ROWS[1]),
    ([(1, None, 1), (-1, None, 0)], ROWS[1]),
    ([(2, "absolute", 1), (-2, None, 0)], ROWS[0]),
])
def test_scroll_moves(cur, moves, expected):
    for value, mode, fetch in moves:
        for _ in range(fetch):
            cur.fetchone()
        args = (value,) if mode is None else (value, mode)
        assert cur.scroll(*args) is cur
    # rownumber counts the rows up to and including the one just fetched.
    assert cur.fetchone() == expected
    assert cur.rownumber == ROWS.index(expected) + 1


@pytest.mark.parametrize("fetched, args", [
    (0, (-1,)),
    (0, (3, "absolute")),
    (0, (-1, "absolute")),
    (3, (1,)),
    (3, (0,)),   # one past the last row: no row there
    (1, (5,)),
])
def test_scroll_out_of_range(cur, fetched, args):
    for _ in range(fetched):
        cur.fetchone()
    before = cur.rownumber
    with pytest.raises(IndexError, match="^invalid scroll value$"):
        cur.scroll(*args)
    assert cur.rownumber == before
    assert cur.fetchall() == ROWS[before:]


def test_scroll_arguments(cur):
    with pytest.raises(travo.ProgrammingError, match="^invalid scroll mode$"):
        cur.scroll(0, "sideways")
    with pytest.raises(TypeError):
        cur.scroll("x")
    assert cur.scroll(value=2, mode="absolute").fetchone() == ROWS[2]


@pytest.mark.parametrize("kind", ["db3", "fp", "vfp"])
def test_every_way_of_fetching_gives_the_same_rows(tmp_path, kind):
    standard_table(tmp_path, kind, "t")
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    sql = "SELECT * FROM t ORDER BY qty"
    whole = cur.execute(sql).fetchall()
    assert len(whole) == 3 and cur.rowcount == 3
    assert list(cur.execute(sql)) == whole
    cur.execute(sql)
    assert [cur.fetchone() for _ in range(3)] + [cur.fetchone()] == whole + [None]
    cur.execute(sql)
    assert cur.fetchmany(2) + cur.fetchmany(2) == whole
    cur.scroll(0, "absolute")
    assert cur.fetchall() == whole
    conn.close()


def test_one_cursor_over_statements_of_other_columns(tmp_path):
    """The columns of each statement are settled anew: the same cursor runs statements whose
    columns differ in kind, order and number, before and after a type-cast rule."""
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cases = [
        ("SELECT qty FROM t ORDER BY qty", [(-42,), (1,), (99999,)]),
        ("SELECT name, born, qty FROM t ORDER BY qty",
         [("Beta", None, -42), ("Alpha", datetime.date(2024, 2, 29), 1),
          ("Gamma Ü", datetime.date(1900, 1, 1), 99999)]),
        ("SELECT born, ok, price, name FROM t ORDER BY qty",
         [(None, False, -0.01, "Beta"), (datetime.date(2024, 2, 29), True, 2.5, "Alpha"),
          (datetime.date(1900, 1, 1), None, 12345.67, "Gamma Ü")]),
    ]
    for _ in range(2):
        for sql, rows in cases:
            cur.execute(sql)
            assert cur.fetchone() == rows[0]
            assert cur.fetchall() == rows[1:]
    # A rule makes the quantity text; dropped, it is an int again.
    cur.addtypecast("QTY", str)
    assert cur.execute("SELECT qty, name FROM t ORDER BY qty").fetchone() == ("-42", "Beta")
    cur.cleartypecast()
    assert cur.execute("SELECT qty, name FROM t ORDER BY qty").fetchone() == (-42, "Beta")
    conn.close()


def test_equal_dates_share_one_object(tmp_path):
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    rows = cur.execute("SELECT born FROM t UNION ALL SELECT born FROM t ORDER BY 1").fetchall()
    dates = [r[0] for r in rows]
    assert dates == [None, None, datetime.date(1900, 1, 1), datetime.date(1900, 1, 1),
                     datetime.date(2024, 2, 29), datetime.date(2024, 2, 29)]
    assert dates[2] is dates[3] and dates[4] is dates[5]
    assert type(dates[2]) is datetime.date
    conn.close()


def memo_table_with_a_bad_pointer(folder, bad_record):
    """A Visual FoxPro table of five rows whose record `bad_record` points its memo past the end
    of the memo file; gives the file's bytes as they were before."""
    import struct

    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (k NUMERIC(6,0), note MEMO)")
    cur.executemany("INSERT INTO m (k, note) VALUES (?, ?)", [(k, f"text {k}") for k in range(5)])
    conn.close()
    path = folder / "m.dbf"
    good = path.read_bytes()
    data = bytearray(good)
    header, record = struct.unpack_from("<HH", data, 8)
    struct.pack_into("<I", data, header + bad_record * record + 1 + 6, 5000)  # after k
    path.write_bytes(bytes(data))
    return good


@pytest.mark.parametrize("bad_record", [0, 2, 4])
@pytest.mark.parametrize("again", ["same cursor", "new cursor"])
def test_a_query_that_failed_halfway_runs_again_from_its_start(tmp_path, bad_record, again):
    good = memo_table_with_a_bad_pointer(tmp_path, bad_record)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    sql = "SELECT k, note, rowid FROM m"
    with pytest.raises(travo.Error, match="outside the memo file"):
        cur.execute(sql).fetchall()
    (tmp_path / "m.dbf").write_bytes(good)
    if again == "new cursor":
        cur = conn.cursor()
    # The statement prepared for the failed run is run again: its rows, none left over.
    assert cur.execute(sql).fetchall() == [(k, f"text {k}", k + 1) for k in range(5)]
    conn.close()
