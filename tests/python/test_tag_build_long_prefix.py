"""A tag built in one go (CREATE INDEX, REINDEX, PACK) over text keys that share a long prefix
and differ after it only in their first byte and in one byte further on: the build orders the
keys by every byte, also where the bytes after the shared prefix run past 16 (and just under and
at 16). Every key is found through the tag by travo, and Debian's XBase::Index reads the tag's
entries in key order."""

import pytest

import travo
from xbase_reader import xbase_entries

ROWS = 52
PREFIX = "CUSTOMER ACCOUNT 0000-0000-"  # every key starts so

FORMATS = [("FoxPro2", "cdx"), ("VisualFoxPro", "cdx"), ("dBaseIV", "mdx")]
# (bytes after the prefix, where the second difference is among them)
TAILS = [(15, 14), (16, 15), (17, 16), (18, 17), (24, 20)]


def key(i, tail, at):
    """Half the keys lead with A, half with B, after the prefix; within each half the byte at
    `at` falls as the records go on, so that record order is not key order."""
    rest = ["x"] * tail
    rest[0] = "AB"[i % 2]
    rest[at] = chr(ord("z") - i // 2)
    return PREFIX + "".join(rest)


def check_tag(folder, ext, keys):
    """Each live key is found through the tag, and the tag holds them in key order."""
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    missed = [k for i, k in keys.items()
              if [int(r[0]) for r in cur.execute("SELECT ID FROM t WHERE NAME = ?", (k,))] != [i]]
    conn.close()
    assert missed == [], f"{len(missed)} of {len(keys)} keys not found through the tag"
    entries = [k.removeprefix(b"\x80").decode() for _, k in xbase_entries(folder / f"t.{ext}",
                                                                          "NAME")]
    assert entries == sorted(keys.values())


@pytest.mark.parametrize("dbf_format,ext", FORMATS)
@pytest.mark.parametrize("tail,at", TAILS)
def test_keys_differing_past_the_shared_prefix_are_found_after_each_build(tmp_path, dbf_format,
                                                                          ext, tail, at):
    folder = tmp_path / "t"
    folder.mkdir()
    width = len(PREFIX) + tail
    keys = {i: key(i, tail, at) for i in range(ROWS)}
    conn = travo.connect(Database=str(folder), DBFFormat=dbf_format)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t (ID NUMERIC(4,0), NAME CHAR({width}))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", list(keys.items()))
    conn.commit()
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    conn.commit()
    conn.close()
    check_tag(folder, ext, keys)

    conn = travo.connect(Database=str(folder))
    conn.cursor().execute("REINDEX t")
    conn.commit()
    conn.close()
    check_tag(folder, ext, keys)

    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    cur.execute("DELETE FROM t WHERE ID % 13 = 5")
    conn.commit()
    cur.execute("PACK t")
    conn.commit()
    conn.close()
    check_tag(folder, ext, {i: k for i, k in keys.items() if i % 13 != 5})
