"""CREATE INDEX on a table whose production index already has tags: only the new tag is built.
The tags there were keep their trees byte for byte, the file grows by about the new tag alone,
and every tag, old and new, reads right through travo and through Debian's XBase::Index."""

import sqlite3

import pytest

import travo
from xbase_reader import xbase_entries

ROWS = 3000

# (DBFFormat, index extension, where the old tags' headers and trees start: past the file header
# and the tag directory, which take the new tag's name)
FORMATS = [("FoxPro2", "cdx", 1536), ("VisualFoxPro", "cdx", 1536), ("dBaseIV", "mdx", 2048)]


def row(i):
    return (i, f"name {i * 7919 % 997:05d}", f"city {i % 37}")


def make_table(folder, dbf_format, tags):
    """The rows, some deleted (their keys stay in the tags until PACK), and the tags."""
    conn = travo.connect(Database=str(folder), DBFFormat=dbf_format)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(6,0), NAME CHAR(12), CITY CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (?,?,?)", [row(i) for i in range(ROWS)])
    conn.commit()
    for tag in tags:
        cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
    cur.execute("DELETE FROM t WHERE ID % 11 = 0")
    conn.commit()
    conn.close()


def name_keys(path):
    """The NAME tag's entries as text keys, with their record numbers (a nullable field's keys
    lead with the flag byte of a value that is not null)."""
    return [(recno, key.removeprefix(b"\x80").rstrip(b" \0").decode())
            for recno, key in xbase_entries(path, "NAME")]


@pytest.mark.parametrize("dbf_format,ext,trees", FORMATS)
def test_a_new_tag_beside_others_leaves_their_trees_and_reads_right(tmp_path, dbf_format, ext,
                                                                   trees):
    folder = tmp_path / "t"
    folder.mkdir()
    make_table(folder, dbf_format, ["ID", "CITY"])
    index = folder / f"t.{ext}"
    before = index.read_bytes()
    old_tags = {tag: xbase_entries(index, tag) for tag in ("ID", "CITY")}

    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    conn.commit()

    after = index.read_bytes()
    # The old tags' headers and trees are where they were, as they were.
    assert after[trees:len(before)] == before[trees:]
    # The file grew by the new tag alone: no more than a file holding only that tag.
    alone = tmp_path / "alone"
    alone.mkdir()
    make_table(alone, dbf_format, ["NAME"])
    assert len(after) - len(before) <= (alone / f"t.{ext}").stat().st_size

    # Every tag reads right to another program: the old ones as before, the new one whole and
    # in order (deleted records keep their keys).
    assert {tag: xbase_entries(index, tag) for tag in ("ID", "CITY")} == old_tags
    want = sorted((row(i)[1], i + 1) for i in range(ROWS))
    assert [(key, recno) for recno, key in name_keys(index)] == want

    # And to travo, through each tag.
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT)")
    model.executemany("INSERT INTO t VALUES (?,?,?)", [row(i) for i in range(ROWS) if i % 11])
    for query, args in (("SELECT ID FROM t WHERE NAME = ? ORDER BY ID", (row(5)[1],)),
                        ("SELECT ID FROM t WHERE NAME BETWEEN ? AND ? ORDER BY ID",
                         ("name 00100", "name 00200")),
                        ("SELECT ID FROM t WHERE CITY = ? ORDER BY ID", ("city 3",)),
                        ("SELECT NAME FROM t WHERE ID = ?", (12,)),
                        ("SELECT ID FROM t WHERE ID = ?", (22,))):
        got = [tuple(int(v) if isinstance(v, float) else v for v in r)
               for r in cur.execute(query, args).fetchall()]
        assert got == model.execute(query, args).fetchall(), query
    conn.close()

    # A further connection finds the index sound, and writes keep every tag current.
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    cur.execute("UPDATE t SET NAME = 'moved' WHERE ID < 30")
    cur.execute("INSERT INTO t VALUES (?,?,?)", (ROWS, "name added", "city 1"))
    conn.commit()
    cur.execute("SELECT COUNT(*) FROM t WHERE NAME = 'moved'")
    assert cur.fetchone() == (sum(1 for i in range(30) if i % 11),)
    conn.close()
    names = name_keys(index)
    assert [k for _, k in names] == sorted(k for _, k in names)
    assert len(names) == ROWS + 1


def test_tags_added_and_dropped_in_turns_do_not_grow_the_mdx_without_bound(tmp_path):
    """DROP INDEX leaves the dropped tree's pages; CREATE INDEX builds the new tag alone until
    the file holds a few times what its tags need, and then lays every tag out again."""
    folder = tmp_path / "t"
    folder.mkdir()
    make_table(folder, "dBaseIV", ["ID"])
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    for _ in range(12):
        cur.execute("CREATE INDEX NAME ON t (NAME)")
        cur.execute("CREATE INDEX CITY ON t (CITY)")
        cur.execute("DROP INDEX NAME ON t")
        cur.execute("DROP INDEX CITY ON t")
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    conn.close()
    grown = (folder / "t.mdx").stat().st_size
    built = tmp_path / "built"
    built.mkdir()
    make_table(built, "dBaseIV", ["ID", "NAME"])
    assert grown <= 4 * (built / "t.mdx").stat().st_size + 256 * 1024
    assert sorted(name_keys(folder / "t.mdx")) == sorted(name_keys(built / "t.mdx"))
