"""A Visual FoxPro tag another program built in its own collation order (ÅRHUS among the A's,
named in the tag header or seen only in its keys) cannot be built again in that order: REINDEX
refuses it as PACK does, naming the tag, and neither changes a byte of the files. A tag in
machine order, or one whose tree is damaged, is built again.

The table and index are laid out byte by byte (dbfbytes)."""

import struct

import pytest

import travo
from dbfbytes import IndexTag, Layout, build_cdx, build_table, char

CITIES = ["Macedon", "\xc5RHUS", "MacLeod", "BARCELONA", "berlin", "\xd6rebro"]
# As a collation that ignores case and accents orders them; machine order differs.
COLLATED = ["\xc5RHUS", "BARCELONA", "berlin", "Macedon", "MacLeod", "\xd6rebro"]
MACHINE = sorted(CITIES, key=lambda n: n.encode("cp1252"))
TAG_HEADER = 1536  # build_cdx puts the first tag's header there
COLLATION_AT = 494  # a Visual FoxPro tag header names its collation in these 8 bytes

REFUSAL = ("Tag NAME of index file {} cannot be rebuilt: {}. Drop the tag, or rebuild the index "
           "with the program that made it")
UNORDERED = ("its keys are not in machine order (another program built it with its own "
             "collation sequence)")
GENERAL = "its keys are in the order of the collation sequence GENERAL, not in machine order"


def cities(folder, order, collation=b"", damaged=False):
    layout = Layout(0x30, driver=0x03, table_flags=0x01, backlink=263)
    (folder / "t.dbf").write_bytes(
        build_table(layout, [("NAME", "C", 10, 0)], [[char(n, 10)] for n in CITIES]))
    keys = [(n.encode("cp1252"), CITIES.index(n) + 1) for n in order]
    cdx = bytearray(build_cdx([IndexTag("NAME", "NAME", 10, keys)]))
    cdx[TAG_HEADER + COLLATION_AT:TAG_HEADER + COLLATION_AT + len(collation)] = collation
    if damaged:
        struct.pack_into("<I", cdx, TAG_HEADER, 0x7FFFFE00)  # a root outside the file
    (folder / "t.cdx").write_bytes(bytes(cdx))


CASES = {
    "collated keys, no collation named": (COLLATED, b"", False, UNORDERED),
    "collated keys, GENERAL named": (COLLATED, b"GENERAL", False, GENERAL),
    "machine order": (MACHINE, b"", False, None),
    "machine order, MACHINE named": (MACHINE, b"MACHINE", False, None),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("statement", ["REINDEX t", "PACK t"])
def test_reindex_and_pack_agree_on_a_tag_in_another_collation(tmp_path, case, statement):
    order, collation, damaged, reason = CASES[case]
    cities(tmp_path, order, collation, damaged)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    if reason is None:
        cur.execute(statement)
        # Built in machine order: a search through the tag finds each name.
        for name in CITIES:
            assert cur.execute("SELECT NAME FROM t WHERE NAME = ?", (name,)).fetchall() == [
                (name,)]
    else:
        with pytest.raises(travo.DatabaseError) as refused:
            cur.execute(statement)
        assert str(refused.value) == REFUSAL.format(tmp_path / "t.cdx", reason)
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    assert sorted(r[0] for r in cur.execute("SELECT NAME FROM t").fetchall()) == sorted(CITIES)
    conn.close()


def test_reindex_builds_a_damaged_tag_again(tmp_path):
    cities(tmp_path, COLLATED, damaged=True)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro", IgnoreIndexErrors=True)
    cur = conn.cursor()
    cur.execute("REINDEX t")
    conn.close()
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    assert cur.execute("SELECT NAME FROM t WHERE NAME = ?", ("\xc5RHUS",)).fetchall() == [
        ("\xc5RHUS",)]
    conn.close()


@pytest.mark.parametrize("statement", ["REINDEX t", "PACK t"])
def test_once_the_tag_is_dropped_the_table_is_rebuilt(tmp_path, statement):
    cities(tmp_path, COLLATED)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("DROP INDEX NAME ON t")
    cur.execute(statement)
    assert sorted(r[0] for r in cur.execute("SELECT NAME FROM t").fetchall()) == sorted(CITIES)
    conn.close()
