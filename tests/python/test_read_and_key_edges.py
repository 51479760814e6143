"""Edges of values users meet: a character field is read without its trailing characters up to
0x20 (memo values come back whole); a deleted record keeps its key in a unique tag until PACK, as
in FoxPro and dBase; a numeric field's text of any form, other programs' too, is found through a
tag built over it as a scan finds it."""

import shutil
import struct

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


# Texts of a NUMERIC(12,3) field as programs leave them: blanks, signs, zeros either side, left
# aligned, overflow marks, a comma, a point without digits on one side, an exponent, more digits
# than the key keeps.
NUMBER_TEXTS = ["", "0", "-0", "-0.000", "-1.500", "1.5", "00012", "12.", ".5", "-.5", "+5",
                "1,5", "*" * 12, "5", "123456789012", "-12345678.123", "1e3", "-0.001",
                "99999999.999", "1.25", "-1.5", "0.5", "12"]
LEFT_ALIGNED = {"5"}


def write_number_texts(path, texts):
    data = bytearray(path.read_bytes())
    header, record = struct.unpack_from("<HH", data, 8)
    for i, text in enumerate(texts):
        at = header + i * record + 1 + 5  # after the deletion flag and ID
        cell = text.ljust(12) if text in LEFT_ALIGNED else text.rjust(12)
        data[at:at + 12] = cell.encode()
    path.write_bytes(bytes(data))


def test_a_tag_finds_numbers_of_every_written_form_as_a_scan_does(tmp_path):
    tagged, plain = tmp_path / "tagged", tmp_path / "plain"
    tagged.mkdir()
    cur = cursor(tagged, "dBaseIV")
    cur.execute("CREATE TABLE t (id NUMERIC(5), amt NUMERIC(12,3))")
    cur.executemany("INSERT INTO t VALUES (?, 0)", [(i,) for i in range(len(NUMBER_TEXTS) + 1)])
    cur.connection.close()
    write_number_texts(tagged / "t.dbf", NUMBER_TEXTS)
    plain.mkdir()
    shutil.copy(tagged / "t.dbf", plain / "t.dbf")
    tagged_cur, plain_cur = cursor(tagged, "dBaseIV"), cursor(plain, "dBaseIV")
    tagged_cur.execute("CREATE INDEX amt ON t (amt)")
    tagged_cur.execute(f"DELETE FROM t WHERE id = {len(NUMBER_TEXTS)}")
    plain_cur.execute(f"DELETE FROM t WHERE id = {len(NUMBER_TEXTS)}")
    queries = [("amt BETWEEN ? AND ?", (-2, 2)), ("amt BETWEEN ? AND ?", (0, 12)),
               ("amt > ?", (1.25,)), ("amt >= ?", (-0.001,)), ("amt < ?", (0,)),
               ("amt = ?", (0,)), ("amt = ?", (12,)), ("amt = ?", (-1.5,)), ("amt IS NULL", ()),
               ("amt > ?", (99999999,)), ("amt < ?", (-12345678,))]

    def agree():
        for where, args in queries:
            rows = []
            for c in (tagged_cur, plain_cur):
                c.execute(f"SELECT id, amt FROM t WHERE {where} ORDER BY id", args)
                rows.append(c.fetchall())
            assert rows[0] == rows[1], where
        return rows

    agree()
    # PACK builds the tag again over the records kept.
    tagged_cur.execute("PACK t")
    plain_cur.execute("PACK t")
    agree()
