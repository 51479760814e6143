"""Two edges of values users meet: a character field is read without its trailing characters up
to 0x20 (memo values come back whole), and a deleted record keeps its key in a unique tag until
PACK, as in FoxPro and dBase."""

import pytest

import travo


def cursor(folder, fmt):
    return travo.connect(Database=str(folder), DBFFormat=fmt, DisablePooling=True).cursor()


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIII"])
@pytest.mark.parametrize("written, read", [
    ("a\x01", "a"), ("\x01", ""), ("b\x01\x1f ", "b"), ("a\x01b", "a\x01b"), ("c\x7f", "c\x7f"),
])
def test_trailing_characters_up_to_0x20_are_cut_from_character_fields_only(tmp_path, fmt,
                                                                            written, read):
    cur = cursor(tmp_path, fmt)
    cur.execute("CREATE TABLE t (c CHAR(6), m MEMO)")
    cur.execute("INSERT INTO t VALUES (?, ?)", (written, written))
    cur.execute("SELECT c, m FROM t")
    assert cur.fetchall() == [(read, written)]


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "FoxPro2", "dBaseIV", "dBaseVII"])
def test_a_deleted_records_key_refuses_the_same_key_until_pack(tmp_path, fmt):
    cur = cursor(tmp_path, fmt)
    cur.execute("CREATE TABLE t (id NUMERIC(5) PRIMARY KEY, name CHAR(5))")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(1, "one"), (2, "two")])
    cur.execute("DELETE FROM t WHERE id = 1")
    with pytest.raises(travo.Error, match="^Attemp to insert duplicate values to a unique index"):
        cur.execute("INSERT INTO t VALUES (1, 'again')")
    cur.execute("PACK t")
    cur.execute("INSERT INTO t VALUES (1, 'again')")
    cur.execute("SELECT id, name FROM t ORDER BY id")
    assert cur.fetchall() == [(1, "again"), (2, "two")]
