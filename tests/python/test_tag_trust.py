"""Tags that do not match their table, and reads that fail. A tag answers a search only when it can
hold the keys of the records: one without a condition holds one key per record (deleted ones
too), a candidate or primary key tag as well, and one that keeps the first record of each key one
per distinct key; so a tag another program left empty or half filled, or one whose expression
names another table's fields, answers nothing and refuses a write that would change it (naming the
index file and the tag), while the table reads and REINDEX builds it again. A text field reads
without the control characters at its end, while its key keeps them: a search through the tag
answers what a scan answers. A failed read says which file, where and what was expected.

Tables and index files are laid out byte by byte (dbfbytes)."""

import shutil
import sqlite3
import struct

import pytest

import travo
from dbfbytes import IndexTag, Layout, build_cdx, build_mdx, build_table, char

IDS = ["ALFKI", "ANATR", "BERGS", "DUMON", "FOLKO", "WOLZA"]

# Per format: the connection's DBFFormat, the table layout (a production index flagged) and the
# index file (extension, bytes of a tag over CUSTID holding the given entries).
FORMATS = {
    "VisualFoxPro": ("VisualFoxPro", Layout(0x30, table_flags=0x01, backlink=263), ".cdx"),
    "FoxPro2": ("FoxPro2", Layout(0x03, table_flags=0x01), ".cdx"),
    "dBaseIV": ("dBaseIV", Layout(0x03, table_flags=0x01), ".mdx"),
}


def index_bytes(ext, stem, name, expression, entries, length=5, **kind):
    if ext == ".cdx":
        return build_cdx([IndexTag(name, expression, length, entries, **kind)])
    return build_mdx(stem, [IndexTag(name, expression, length, entries, **kind)])


def customers(folder, fmt, entries, stem="customers", expression="CUSTID", **kind):
    """A table of the six customers (the fourth one deleted: it keeps its key) with a tag CUSTID
    holding the given entries (`kind`: the IndexTag fields that make it a unique tag)."""
    _, layout, ext = FORMATS[fmt]
    records = [[char(i, 5), char(f"name {n}", 10)] for n, i in enumerate(IDS)]
    data = bytearray(build_table(layout, [("CUSTID", "C", 5, 0), ("NAME", "C", 10, 0)], records))
    header_size, record_size = struct.unpack_from("<HH", data, 8)
    data[header_size + 4 * record_size] = ord("*")  # FOLKO deleted
    (folder / f"{stem}.dbf").write_bytes(bytes(data))
    (folder / f"{stem}{ext}").write_bytes(
        index_bytes(ext, stem, "CUSTID", expression, entries, **kind))
    return folder / f"{stem}{ext}"


def all_keys():
    return sorted((i.encode(), n + 1) for n, i in enumerate(IDS))


def connect(folder, fmt, **more):
    return travo.connect(Database=str(folder), DBFFormat=FORMATS[fmt][0], **more)


def answers(cur):
    queries = {
        "eq": "SELECT name FROM customers WHERE custid = 'DUMON'",
        "in": "SELECT name FROM customers WHERE custid IN ('ALFKI', 'DUMON', 'WOLZA', 'XXXXX')",
        "first": "SELECT name FROM customers WHERE custid = 'ALFKI'",
    }
    out = {}
    for key, sql in queries.items():
        cur.execute(sql)
        out[key] = sorted(r[0] for r in cur.fetchall())
    return out


EXPECTED = {"eq": ["name 3"], "in": ["name 0", "name 3", "name 5"], "first": ["name 0"]}


def assert_refused_naming_the_tag(conn, index, statements):
    """Each statement is refused with a message naming the tag CUSTID and its index file."""
    cur = conn.cursor()
    for sql in statements:
        with pytest.raises(travo.DatabaseError) as caught:
            cur.execute(sql)
        message = str(caught.value)
        assert "Tag CUSTID" in message and index.name.lower() in message.lower(), message
        conn.rollback()


# Empty and partial tags -------------------------------------------------------------------------

@pytest.mark.parametrize("fmt", list(FORMATS))
@pytest.mark.parametrize("held", ["none", "some"])
@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_a_tag_without_the_keys_of_its_records_answers_no_search(tmp_path, fmt, held, reading):
    entries = [] if held == "none" else all_keys()[:2]  # ALFKI and ANATR only
    index = customers(tmp_path, fmt, entries)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    conn = connect(tmp_path, fmt, IndexOnReading=reading)
    cur = conn.cursor()
    assert answers(cur) == EXPECTED
    # The same through a join and EXISTS, the tag on the inner side.
    cur.execute("SELECT COUNT(*) FROM customers a JOIN customers b ON a.custid = b.custid")
    assert cur.fetchone()[0] == 5
    cur.execute("SELECT COUNT(*) FROM customers a WHERE EXISTS "
                "(SELECT 1 FROM customers b WHERE b.custid = a.custid)")
    assert cur.fetchone()[0] == 5

    # A write that would put a key into the tag (or take one out) is refused, naming the index
    # file and the tag; one that leaves every key as it is goes through.
    assert_refused_naming_the_tag(conn, index, [
        "INSERT INTO customers VALUES ('ZZZZZ', 'new')",
        "UPDATE customers SET custid = 'AAAAA' WHERE custid = 'WOLZA'"])
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    cur.execute("UPDATE customers SET name = 'changed' WHERE custid = 'BERGS'")
    conn.commit()

    # REINDEX builds the tag again from the records: it answers and is kept from then on.
    cur.execute("REINDEX customers")
    cur.execute("INSERT INTO customers VALUES ('ZZZZZ', 'new')")
    conn.commit()
    cur.execute("SELECT name FROM customers WHERE custid = 'ZZZZZ'")
    assert cur.fetchall() == [("new",)]
    assert answers(cur) == EXPECTED
    conn.close()


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_a_tag_that_holds_a_key_per_record_answers_and_is_kept(tmp_path, fmt):
    customers(tmp_path, fmt, all_keys())
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    assert answers(cur) == EXPECTED
    cur.execute("INSERT INTO customers VALUES ('ZZZZZ', 'new')")
    conn.commit()
    cur.execute("SELECT name FROM customers WHERE custid = 'ZZZZZ'")
    assert cur.fetchall() == [("new",)]
    conn.close()


# The IndexTag fields of a tag of each kind, per index file.
TAG_KINDS = {
    "plain": {".cdx": {}, ".mdx": {}},
    "candidate": {".cdx": {"options": 0x64}, ".mdx": {"unique": 2}},
    "keep-first": {".cdx": {"options": 0x61}, ".mdx": {"unique": 1}},
}


@pytest.mark.parametrize("fmt", list(FORMATS))
@pytest.mark.parametrize("kind", list(TAG_KINDS))
def test_a_whole_tag_stays_trusted_through_quick_writes_of_two_connections(tmp_path, fmt, kind):
    # Writes one right after the other (within the tick in which a file's stamp cannot tell a
    # later change) from this connection and another: the next opening must not judge the tags by
    # key counts of an earlier state of the index.
    customers(tmp_path, fmt, all_keys(), **TAG_KINDS[kind][FORMATS[fmt][2]])
    one, two = connect(tmp_path, fmt), connect(tmp_path, fmt)
    expected = {i: f"name {n}" for n, i in enumerate(IDS) if i != "FOLKO"}
    for step in range(24):
        conn = one if step % 3 else two
        cur = conn.cursor()
        key = f"K{step:04d}"
        cur.execute("INSERT INTO customers VALUES (?, ?)", (key, f"v{step}"))
        expected[key] = f"v{step}"
        if step % 4 == 1:
            cur.execute("DELETE FROM customers WHERE custid = ?", (f"K{step - 1:04d}",))
            del expected[f"K{step - 1:04d}"]
        conn.commit()
        other = (two if conn is one else one).cursor()
        for c in (cur, other):
            c.execute("SELECT custid, name FROM customers WHERE custid = ?", (key,))
            assert c.fetchall() == [(key, expected[key])]
            c.execute("SELECT custid, name FROM customers WHERE +custid >= ''")
            assert dict(c.fetchall()) == expected
    one.close()
    two.close()


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_pack_builds_a_tag_that_misses_keys_again(tmp_path, fmt):
    customers(tmp_path, fmt, [])
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("PACK customers")
    cur.execute("INSERT INTO customers VALUES ('ZZZZZ', 'new')")
    conn.commit()
    cur.execute("SELECT custid FROM customers WHERE custid IN ('DUMON', 'FOLKO', 'ZZZZZ')")
    assert sorted(r[0] for r in cur.fetchall()) == ["DUMON", "ZZZZZ"]
    conn.close()


# Unique tags -------------------------------------------------------------------------------------
#
# A candidate (primary key) tag holds one key per record like a plain tag; one that keeps the first
# record of each key (xBase UNIQUE) one per distinct key: none while the table has records, or more
# than it has records, and it cannot be the table's.

KEY_TAGS = {
    "cdx-candidate": ("VisualFoxPro", TAG_KINDS["candidate"][".cdx"], True),
    "cdx-keep-first": ("FoxPro2", TAG_KINDS["keep-first"][".cdx"], False),
    "mdx-distinct": ("dBaseIV", TAG_KINDS["candidate"][".mdx"], True),
    "mdx-keep-first": ("dBaseIV", TAG_KINDS["keep-first"][".mdx"], False),
}
ONE_PER_RECORD = [k for k, v in KEY_TAGS.items() if v[2]]
STALE_KEYS = {
    "none": [],
    "too-few": all_keys()[:2],
    # DUMON's record also under a key it no longer has.
    "too-many": sorted(all_keys() + [(b"AAAAA", 4)]),
}
STALE_CASES = [(k, s) for k in KEY_TAGS for s in STALE_KEYS
               if s != "too-few" or k in ONE_PER_RECORD]


def scan_equal(cur):
    """Searches and an ordered read through the tag give what a scan of the table gives."""
    got = answers(cur)
    assert got == EXPECTED
    for where in ("custid = 'AAAAA'", "custid >= 'B'", "custid IN ('DUMON', 'FOLKO')"):
        cur.execute(f"SELECT custid FROM customers WHERE {where} ORDER BY custid")
        through = cur.fetchall()
        cur.execute(f"SELECT custid FROM customers WHERE +{where} ORDER BY +custid")
        assert through == cur.fetchall(), where
    cur.execute("SELECT custid FROM customers ORDER BY custid")
    assert [r[0] for r in cur.fetchall()] == sorted(i for i in IDS if i != "FOLKO")


def assert_answers_and_is_kept(conn, one_per_record):
    """The tag answers as a scan does, takes a new key and, when it holds one key per record,
    refuses a key taken."""
    cur = conn.cursor()
    scan_equal(cur)
    cur.execute("INSERT INTO customers VALUES ('ZZZZZ', 'new')")
    conn.commit()
    if one_per_record:
        with pytest.raises(travo.DatabaseError, match="duplicate"):
            cur.execute("INSERT INTO customers VALUES ('DUMON', 'again')")
        conn.rollback()
    cur.execute("SELECT name FROM customers WHERE custid IN ('ZZZZZ', 'DUMON')")
    assert sorted(r[0] for r in cur.fetchall()) == ["name 3", "new"]
    conn.close()


@pytest.mark.parametrize("kind,stale", STALE_CASES)
@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_a_unique_tag_that_cannot_hold_the_keys_of_its_records_answers_no_search(
        tmp_path, kind, stale, reading):
    fmt, options, one_per_record = KEY_TAGS[kind]
    index = customers(tmp_path, fmt, STALE_KEYS[stale], **options)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    conn = connect(tmp_path, fmt, IndexOnReading=reading)
    cur = conn.cursor()
    scan_equal(cur)
    cur.execute("SELECT COUNT(*) FROM customers a JOIN customers b ON a.custid = b.custid")
    assert cur.fetchone()[0] == 5

    # Writes that would keep the tag current are refused naming it, a primary key's duplicate
    # among them; the files are left as they were.
    assert_refused_naming_the_tag(conn, index, [
        "INSERT INTO customers VALUES ('ZZZZZ', 'new')",
        "INSERT INTO customers VALUES ('DUMON', 'again')",
        "UPDATE customers SET custid = 'AAAAB' WHERE custid = 'WOLZA'"])
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    # A change found by the key, that leaves the key as it is, reaches its record.
    for change in ("upper", "lower"):
        cur.execute(f"UPDATE customers SET name = {change}(name) WHERE custid = 'DUMON'")
        assert cur.rowcount == 1
        conn.commit()
    cur.execute("SELECT name FROM customers WHERE +custid = 'DUMON'")
    assert cur.fetchall() == [("name 3",)]

    # REINDEX builds the tag from the records.
    cur.execute("REINDEX customers")
    assert_answers_and_is_kept(conn, one_per_record)


@pytest.mark.parametrize("kind", list(KEY_TAGS))
def test_a_unique_tag_that_holds_its_keys_answers_and_is_kept(tmp_path, kind):
    fmt, options, one_per_record = KEY_TAGS[kind]
    customers(tmp_path, fmt, all_keys(), **options)
    conn = connect(tmp_path, fmt)
    assert_answers_and_is_kept(conn, one_per_record)


PRIMARY_KEYS = {"VisualFoxPro": "id INTEGER PRIMARY KEY", "dBaseIV": "id NUMERIC(6,0) PRIMARY KEY"}


def append_behind_the_index(path, values):
    """Appends a record as a program that does not keep the index would: after the last record a
    copy of it with the `values` given (field name: stored bytes), the count one more."""
    data = bytearray(path.read_bytes())
    count, header_size, record_size = struct.unpack_from("<IHH", data, 4)
    end = header_size + count * record_size
    record = data[end - record_size:end]
    at, offset = 32, 1
    while data[at] != 0x0D:
        name = data[at:at + 11].split(b"\0")[0].decode("ascii").upper()
        length = data[at + 16]
        if name in values:
            assert len(values[name]) == length
            record[offset:offset + length] = values[name]
        offset += length
        at += 32
    data[end:end] = record
    struct.pack_into("<I", data, 4, count + 1)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fmt", list(PRIMARY_KEYS))
def test_a_primary_key_missing_a_record_appended_elsewhere_takes_no_duplicate(tmp_path, fmt):
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({PRIMARY_KEYS[fmt]}, name CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"n{i}") for i in range(1, 11)])
    conn.commit()
    conn.close()
    key = struct.pack("<i", 99) if fmt == "VisualFoxPro" else b"    99"
    append_behind_the_index(tmp_path / "t.dbf", {"ID": key, "NAME": b"other     "})

    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    for where in ("id = 99", "id > 5", "id IN (1, 99)"):
        cur.execute(f"SELECT id, name FROM t WHERE {where} ORDER BY id")
        through = cur.fetchall()
        cur.execute(f"SELECT id, name FROM t WHERE +{where} ORDER BY +id")
        assert through == cur.fetchall(), where
    assert cur.execute("SELECT name FROM t WHERE +id = 99").fetchall() == [("other",)]
    assert int(cur.execute("SELECT COUNT(*) FROM t WHERE id = 99").fetchone()[0]) == 1
    with pytest.raises(travo.DatabaseError) as caught:
        cur.execute("INSERT INTO t VALUES (99, 'dup')")
    assert "cannot be kept current" in str(caught.value), str(caught.value)
    conn.rollback()

    cur.execute("REINDEX t")
    with pytest.raises(travo.DatabaseError, match="duplicate"):
        cur.execute("INSERT INTO t VALUES (99, 'dup')")
    conn.rollback()
    cur.execute("INSERT INTO t VALUES (100, 'new')")
    conn.commit()
    cur.execute("SELECT name FROM t WHERE id IN (99, 100) ORDER BY id")
    assert cur.fetchall() == [("other",), ("new",)]
    conn.close()


@pytest.mark.parametrize("fmt", list(FORMATS))
@pytest.mark.parametrize("reading", ["Native", "Local"])
@pytest.mark.parametrize("behind", ["HOTEL", "ALFKI"])  # a new key, or one a record holds
def test_an_open_connection_judges_a_tag_another_program_left_short_as_a_fresh_one(
        tmp_path, fmt, reading, behind):
    # One program writes a record and its key; right after it, another that knows no index files
    # appends a record behind the tag. A connection open all along must not answer from the
    # short tag or write through it while the index's stamp is recent, any more than a fresh one.
    _, _, ext = FORMATS[fmt]
    index = customers(tmp_path, fmt, all_keys())
    conn = connect(tmp_path, fmt, IndexOnReading=reading)
    cur = conn.cursor()
    assert answers(cur) == EXPECTED

    table = tmp_path / "customers.dbf"
    append_behind_the_index(table, {"CUSTID": b"GAMMA", "NAME": char("name 6", 10)})
    index.write_bytes(index_bytes(ext, "customers", "CUSTID", "CUSTID",
                                  sorted(all_keys() + [(b"GAMMA", 7)])))
    append_behind_the_index(table, {"CUSTID": behind.encode(), "NAME": char("name 7", 10)})

    fresh = connect(tmp_path, fmt, IndexOnReading=reading)
    for c in (cur, fresh.cursor()):
        for key in ("GAMMA", behind, "DUMON"):
            c.execute("SELECT name FROM customers WHERE +custid = ? ORDER BY name", (key,))
            scanned = c.fetchall()
            assert len(scanned) == (2 if key == "ALFKI" else 1), key
            c.execute("SELECT name FROM customers WHERE custid = ? ORDER BY name", (key,))
            assert c.fetchall() == scanned, key
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    for c in (conn, fresh):
        assert_refused_naming_the_tag(c, index, ["INSERT INTO customers VALUES ('ZZZZZ', 'new')"])
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    fresh.close()
    conn.close()


# A tag over another table's fields ---------------------------------------------------------------

def test_a_tag_naming_another_tables_alias_answers_nothing_and_refuses_writes(tmp_path):
    # table2 is a copy of table1 with its index: the tags name Table1's fields.
    customers(tmp_path, "FoxPro2", all_keys(), stem="table1", expression="Table1.custid")
    shutil.copy(tmp_path / "table1.dbf", tmp_path / "table2.dbf")
    shutil.copy(tmp_path / "table1.cdx", tmp_path / "table2.cdx")
    conn = travo.connect(Database=str(tmp_path))  # the whole folder, its format detected
    cur = conn.cursor()
    for table in ("table1", "table2"):
        cur.execute(f"SELECT name FROM {table} WHERE custid = 'DUMON'")
        assert cur.fetchall() == [("name 3",)]
    cur.execute("INSERT INTO table1 VALUES ('ZZZZZ', 'new')")
    conn.commit()
    before = (tmp_path / "table2.dbf").read_bytes(), (tmp_path / "table2.cdx").read_bytes()
    with pytest.raises(travo.DatabaseError) as caught:
        cur.execute("INSERT INTO table2 VALUES ('ZZZZZ', 'new')")
    message = str(caught.value)
    assert "Tag CUSTID" in message and "table2.cdx" in message.lower(), message
    assert "Table1.custid" in message, message
    conn.rollback()
    after = (tmp_path / "table2.dbf").read_bytes(), (tmp_path / "table2.cdx").read_bytes()
    assert after == before
    cur.execute("SELECT COUNT(*) FROM table2")
    assert cur.fetchone()[0] == 5
    conn.close()


# An .mdx that holds no tag ---------------------------------------------------------------------

@pytest.mark.parametrize("ignore", [False, True])
def test_pack_and_reindex_keep_an_mdx_without_tags(tmp_path, ignore):
    layout = Layout(0x03, table_flags=0x01)
    records = [[char(t, 8)] for t in ("one", "two", "three")]
    data = bytearray(build_table(layout, [("NAME", "C", 8, 0)], records))
    header_size, record_size = struct.unpack_from("<HH", data, 8)
    data[header_size + record_size] = ord("*")  # "two" deleted
    (tmp_path / "test.dbf").write_bytes(bytes(data))
    mdx = build_mdx("test", [])[:544]  # the header and the empty tag table
    (tmp_path / "test.mdx").write_bytes(mdx)
    more = {"IgnoreIndexErrors": True} if ignore else {}
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIV", **more)
    cur = conn.cursor()
    cur.execute("REINDEX test")
    assert (tmp_path / "test.mdx").read_bytes() == mdx
    cur.execute("PACK test")
    cur.execute("SELECT name FROM test")
    assert [r[0] for r in cur.fetchall()] == ["one", "three"]
    assert (tmp_path / "test.mdx").read_bytes() == mdx
    cur.execute("INSERT INTO test VALUES ('four')")
    conn.commit()
    cur.execute("SELECT COUNT(*) FROM test")
    assert cur.fetchone()[0] == 3
    conn.close()


# Messages of failed reads ----------------------------------------------------------------------

def test_a_cut_record_names_the_file_and_the_place(tmp_path):
    layout = Layout(0x03)
    data = build_table(layout, [("NAME", "C", 8, 0)], [[char(t, 8)] for t in ("a", "b", "c")])
    path = tmp_path / "cut.dbf"
    path.write_bytes(data[:-5])  # the end byte and 4 bytes of the last record
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    cur = conn.cursor()
    with pytest.raises(travo.DatabaseError) as caught:
        cur.execute("SELECT name FROM cut")
        cur.fetchall()
    offset = struct.unpack_from("<H", data, 8)[0] + 2 * 9
    assert str(caught.value).startswith(
        f"Read 5 bytes instead of 9 (record 3 at offset {offset} of "), str(caught.value)
    assert "cut.dbf" in str(caught.value).lower()
    conn.close()


@pytest.mark.parametrize("ext", [".cdx", ".mdx"])
def test_a_cut_index_file_names_the_file_and_the_place(tmp_path, ext):
    fmt = "FoxPro2" if ext == ".cdx" else "dBaseIV"
    index = customers(tmp_path, fmt, all_keys())
    whole = index.read_bytes()
    # The CDX cut inside its tag's header, the MDX inside its tag table.
    cut, at, expected = (1536 + 600, 1536, 1024) if ext == ".cdx" else (512 + 40, 544, 32)
    index.write_bytes(whole[:cut])
    with pytest.raises(travo.DatabaseError) as caught:
        conn = connect(tmp_path, fmt)
        conn.cursor().execute("SELECT name FROM customers WHERE custid = 'DUMON'").fetchall()
    message = str(caught.value)
    where = f"{expected} bytes expected at offset {at} of {index}, a file of {cut} bytes"
    assert where in message, message


# Control characters at the end of a text field ----------------------------------------------------

TEXT_FORMATS = {"dBaseIV": "WesternEuropeanDOS", "dBaseVII": "WindowsANSILatin1",
                "FoxPro2": "WesternEuropeanDOS", "VisualFoxPro": "WindowsANSILatin1"}
# "a\x01" and "a \x02" read as "a"; "a\x01b" reads as itself, between "a\x01" and "a" in the tag.
VALUES = ["a", "a\x01", "a \x02", "a\x01b", "a\x1f", "b", "ab", "\x01", None, "b\x01"]


@pytest.mark.parametrize("fmt", list(TEXT_FORMATS))
@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_a_search_through_a_tag_answers_as_a_scan_over_the_values_read(tmp_path, fmt, reading):
    keys = {"DBFFormat": fmt, "CodePage": TEXT_FORMATS[fmt], "UseFileCodepage": True}
    conn = travo.connect(Database=str(tmp_path), **keys)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(4,0), c CHAR(4))")
    cur.execute("CREATE INDEX c ON t (c)")
    cur.execute("CREATE TABLE u (id NUMERIC(4,0), c CHAR(4))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", list(enumerate(VALUES)))
    cur.executemany("INSERT INTO u VALUES (?, ?)", [(1, "a"), (2, "b"), (3, "ab"), (4, "zz")])
    conn.commit()
    conn.close()
    stored = (tmp_path / "t.dbf").read_bytes()

    conn = travo.connect(Database=str(tmp_path), IndexOnReading=reading, **keys)
    cur = conn.cursor()
    model = sqlite3.connect(":memory:")
    for table in ("t", "u"):
        cur.execute(f"SELECT id, c FROM {table}")
        rows = cur.fetchall()
        model.execute(f"CREATE TABLE {table} (id INTEGER, c TEXT)")
        model.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(int(i), c) for i, c in rows])
    queries = [
        "SELECT id FROM t WHERE c = 'a'",
        "SELECT id FROM t WHERE c = 'b'",
        "SELECT id FROM t WHERE c = 'a\x01'",
        "SELECT id FROM t WHERE c = 'a\x01b'",
        "SELECT id FROM t WHERE c IN ('a', 'ab', 'b')",
        "SELECT t.id FROM u JOIN t ON t.c = u.c",
        "SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.c = u.c)",
    ]
    for sql in queries:
        cur.execute(sql)
        got = sorted(int(r[0]) for r in cur.fetchall())
        scan = sql.replace("t.c =", "+t.c =").replace("WHERE c", "WHERE +c")
        cur.execute(scan)
        assert got == sorted(int(r[0]) for r in cur.fetchall()), sql
        assert got == sorted(r[0] for r in model.execute(sql)), sql
    conn.close()
    assert (tmp_path / "t.dbf").read_bytes() == stored  # reading changes no byte


# Appends undone inside a transaction ------------------------------------------------------------

UNDO_FORMATS = dict(FORMATS, dBaseVII=("dBaseVII", Layout(0x04, table_flags=0x01), ".mdx"))


def orders(folder, fmt):
    """Four orders with tags over CUSTID (one key per record); a .cdx also has a candidate tag
    over NAME and a tag over CUSTID for the orders of more than 5."""
    _, layout, ext = UNDO_FORMATS[fmt]
    ids = IDS[:4]
    records = [[char(i, 5), char(f"name {n}", 10), b"  1"] for n, i in enumerate(ids)]
    fields = [("CUSTID", "C", 5, 0), ("NAME", "C", 10, 0), ("QTY", "N", 3, 0)]
    (folder / "orders.dbf").write_bytes(build_table(layout, fields, records))
    keys = sorted((i.encode(), n + 1) for n, i in enumerate(ids))
    tag = IndexTag("CUSTID", "CUSTID", 5, keys)
    if ext == ".mdx":
        (folder / "orders.mdx").write_bytes(build_mdx("orders", [tag]))
        return
    names = sorted((f"name {n}".encode(), n + 1) for n in range(len(ids)))
    tags = [tag, IndexTag("NAME", "NAME", 10, names, options=0x64),
            IndexTag("BIG", "CUSTID", 5, [], condition="QTY > 5")]
    (folder / "orders.cdx").write_bytes(build_cdx(tags))


def undo_an_append(cur, path):
    """One append undone inside the connection's transaction, its record left in the file."""
    cur.execute("UPDATE orders SET qty = 2 WHERE custid = 'ALFKI'")  # the transaction runs
    if path == "savepoint":
        cur.execute("SAVEPOINT a")
        cur.execute("UPDATE orders SET qty = 3 WHERE custid = 'ALFKI'")
        cur.execute("SAVEPOINT b")
        cur.execute("INSERT INTO orders VALUES ('ZED01', 'undone', 9)")
        cur.execute("ROLLBACK TO b")
        cur.execute("RELEASE a")
        return
    rows = [("ZED01", "undone", 9), ("ZED02", "refused", 12345)]  # 12345 does not fit QTY
    with pytest.raises(travo.DatabaseError, match="does not fit"):
        if path == "executemany":
            cur.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
        else:
            cur.execute("INSERT INTO orders VALUES (?, ?, ?), (?, ?, ?)", rows[0] + rows[1])


@pytest.mark.parametrize("fmt", list(UNDO_FORMATS))
@pytest.mark.parametrize("path", ["savepoint", "executemany", "multirow"])
def test_an_undone_append_leaves_its_tags_one_key_per_record(tmp_path, fmt, path):
    orders(tmp_path, fmt)
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt, Autocommit=False)
    undo_an_append(conn.cursor(), path)
    conn.commit()
    conn.close()
    data = (tmp_path / "orders.dbf").read_bytes()
    header_size, record_size = struct.unpack_from("<HH", data, 8)
    # The undone append is gone whole: the file is cut back to its records before it (a record
    # that could not be cut off would stay deleted, keeping its keys: the C++ upkeep tests).
    assert struct.unpack_from("<I", data, 4)[0] == 4
    assert b"ZED01" not in data[header_size:]

    # The next opening finds every tag whole: writes through them go on, searches answer as a
    # scan does, and the unique name the undone record took is free again.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("INSERT INTO orders VALUES ('QQQQQ', 'undone', 7)")
    cur.execute("UPDATE orders SET custid = 'AAAAA' WHERE custid = 'ANATR'")
    conn.commit()
    for where in ("custid = 'AAAAA'", "custid = 'ZED01'", "custid IN ('QQQQQ', 'ALFKI')",
                  "custid > 'B'", "name = 'undone'"):
        cur.execute(f"SELECT custid, qty FROM orders WHERE {where}")
        got = sorted(cur.fetchall())
        cur.execute(f"SELECT custid, qty FROM orders WHERE +{where}")
        assert got == sorted(cur.fetchall()), where
    cur.execute("SELECT custid FROM orders WHERE qty > 5")
    assert [r[0] for r in cur.fetchall()] == ["QQQQQ"]
    conn.close()
