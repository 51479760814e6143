"""A table's file is its name and .dbf, whatever the name holds (dots, a .dbf of its own, blanks):
CREATE TABLE writes that file and nothing else, the folder lists the table under its name, and
it can be queried, changed and dropped by that name. A name that cannot be a file name is refused
naming the table, and nothing is written."""

import os

import pytest

import travo


def listed(cur, folder):
    cur.execute("SELECT name FROM pragma_table_list WHERE schema = ? AND type = 'virtual' "
                "ORDER BY name", (str(folder),))
    return [row[0] for row in cur.fetchall()]


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


NAMES = ["x.y", "t.dbf", "T.DBF", "a.b.c", "two words", "ümlaut.ä", ".lead", "trail."]


@pytest.mark.parametrize("name", NAMES)
def test_a_name_is_its_file_and_round_trips(tmp_path, name):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2")
    try:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {quoted(name)} (A NUMERIC(5,0), NOTE MEMO)")
        files = sorted(p.name for p in tmp_path.iterdir())
        # The table file and its memo, named after the whole name; upper-case extensions for a
        # name in upper case.
        upper = any("A" <= c <= "Z" for c in name) and not any("a" <= c <= "z" for c in name)
        assert files == sorted(name + (ext.upper() if upper else ext) for ext in (".dbf", ".fpt"))
        cur.execute(f"INSERT INTO {quoted(name)} VALUES (1, 'memo')")
        cur.execute(f"SELECT A, NOTE FROM {quoted(name)}")
        assert cur.fetchall() == [(1, "memo")]
        cur.execute(f"CREATE INDEX byA ON {quoted(name)} (A)")
        cur.execute(f"PACK {quoted(name)}")
        cur.execute(f"ALTER TABLE {quoted(name)} ADD COLUMN B CHAR(2)")
        cur.execute(f"SELECT A, B FROM {quoted(name)} WHERE A = 1")
        assert cur.fetchall() == [(1, None)]
        assert [n.lower() for n in listed(cur, tmp_path)] == [name.lower()]
    finally:
        conn.close()
    # Another connection finds the table in the folder under the same name.
    conn = travo.connect(Database=str(tmp_path))
    try:
        cur = conn.cursor()
        assert [n.lower() for n in listed(cur, tmp_path)] == [name.lower()]
        cur.execute(f"SELECT A FROM {quoted(name)}")
        assert cur.fetchall() == [(1,)]
        cur.execute(f"DROP TABLE {quoted(name)}")
        assert listed(cur, tmp_path) == []
        assert list(tmp_path.iterdir()) == []
    finally:
        conn.close()


# A dotted name never reaches another table's file: "t.dbf" is not t's file, "x.y" not x's.
def test_dotted_names_and_the_plain_names_are_separate_tables(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    try:
        cur = conn.cursor()
        for name, value in [("t", 1), ("t.dbf", 2), ("x", 3), ("x.y", 4)]:
            cur.execute(f"CREATE TABLE {quoted(name)} (A NUMERIC(5,0))")
            cur.execute(f"INSERT INTO {quoted(name)} VALUES ({value})")
        for name, value in [("t", 1), ("t.dbf", 2), ("x", 3), ("x.y", 4)]:
            cur.execute(f"SELECT A FROM {quoted(name)}")
            assert cur.fetchall() == [(value,)], name
        cur.execute('DROP TABLE "x.y"')
        cur.execute('ZAP "t.dbf"')
        cur.execute("SELECT (SELECT COUNT(*) FROM t), (SELECT COUNT(*) FROM x), "
                    '(SELECT COUNT(*) FROM "t.dbf")')
        assert cur.fetchall() == [(1, 1, 0)]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["t.dbf", "t.dbf.dbf", "x.dbf"]
    finally:
        conn.close()


def name_max(folder):
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


# Each name as a function of the folder's longest file name, and the words its error holds.
@pytest.mark.parametrize("make, words", [
    (lambda limit: "a/b", ["a/b", "file name"]),
    (lambda limit: "../up", ["../up", "file name"]),
    (lambda limit: "", ["file name"]),
    (lambda limit: "n" * (limit - 3), ["file name", "nnnn"]),  # the table file too long
    (lambda limit: "m" * (limit - 10), ["file name", "mmmm"]),  # no room for maintenance
], ids=["slash", "parent", "empty", "too long", "no room"])
def test_names_that_cannot_be_file_names_are_refused(tmp_path, make, words):
    folder = tmp_path / "tables"
    folder.mkdir()
    name = make(name_max(folder))
    conn = travo.connect(Database=str(folder), DBFFormat="FoxPro2")
    try:
        cur = conn.cursor()
        for sql in (f"CREATE TABLE {quoted(name)} (A NUMERIC(5,0), NOTE MEMO)",
                    f"CREATE TABLE {quoted(name)} AS SELECT 1 AS A"):
            with pytest.raises(travo.Error) as error:
                cur.execute(sql)
            for word in words:
                assert word in str(error.value), (sql, str(error.value))
            assert sorted(p.name for p in tmp_path.rglob("*")) == ["tables"]
    finally:
        conn.close()


# The longest name that still leaves room for every file the table needs (its maintenance's
# temporary files too) works through the whole life of the table.
def test_the_longest_name_works_through_maintenance(tmp_path):
    probe = "p" * name_max(tmp_path)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2")
    try:
        cur = conn.cursor()
        longest = None
        for length in range(len(probe) - 4, 0, -1):
            try:
                cur.execute(f"CREATE TABLE {probe[:length]} (A NUMERIC(5,0), NOTE MEMO)")
            except travo.Error:
                continue
            longest = probe[:length]
            break
        assert longest is not None and len(longest) > 100
        cur.execute(f"INSERT INTO {longest} VALUES (1, 'm')")
        cur.execute(f"CREATE INDEX byA ON {longest} (A)")
        for sql in (f"PACK {longest}", f"REINDEX {longest}",
                    f"ALTER TABLE {longest} ADD COLUMN B CHAR(1)", f"ZAP {longest}",
                    f"DROP TABLE {longest}"):
            cur.execute(sql)
        assert list(tmp_path.iterdir()) == []
    finally:
        conn.close()


# Index names are tags inside the table's index file: whatever they hold, they write no file of
# their own.
@pytest.mark.parametrize("index", ['"x.y"', '"i.dbf"', '"a/b"'])
def test_index_names_write_no_files_of_their_own(tmp_path, index):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (A NUMERIC(5,0))")
        cur.execute(f"CREATE INDEX {index} ON t (A)")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["t.cdx", "t.dbf"]
        cur.execute(f"DROP INDEX {index} ON t")
        assert {p.name for p in tmp_path.iterdir()} <= {"t.cdx", "t.dbf"}
    finally:
        conn.close()


# RENAME is no action the statement takes: refused, and no file changes.
def test_rename_to_a_dotted_name_is_refused(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (A NUMERIC(5,0))")
        with pytest.raises(travo.Error):
            cur.execute('ALTER TABLE t RENAME TO "x.y"')
        assert sorted(p.name for p in tmp_path.iterdir()) == ["t.dbf"]
    finally:
        conn.close()
