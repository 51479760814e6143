"""A key a unique tag refuses: the error keeps its fixed text first (callers match it) and then
names the table, the tag and the value as it was written (a number as a number, a date as a
date, text without its padding), never the key's bytes, which are binary for numbers. For an
expression tag the key is told as text where it is character.

The unique tags are those of a PRIMARY KEY or UNIQUE column; the candidate tag over an
expression is laid out byte by byte (dbfbytes)."""

import pytest

import travo
from dbfbytes import IndexTag, Layout, build_cdx, build_table, char, number

PREFIX = "Attemp to insert duplicate values to a unique index"

# Every format with a production index.
FORMATS = ["dBaseIV", "dBaseVII", "FoxPro2", "VisualFoxPro"]

ROWS = [(5, "Ann", "2024-02-29"), (7, "Bob", "1999-12-31"), (9, "Cy", "2001-01-01")]

# Per keyed column: its type, the value of the first row as SQL writes it (text with trailing
# blanks), and as the message tells it.
COLUMNS = {
    "ID": ("NUMERIC(5,0)", "5", "5"),
    "NAME": ("CHAR(10)", "'Ann    '", '"Ann"'),
    "BORN": ("DATE", "'2024-02-29'", "2024-02-29"),
}


def refusal(cur, sql, *params):
    with pytest.raises(travo.DatabaseError) as caught:
        cur.execute(sql, *params)
    return caught.value


def people(folder, fmt, keyed):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    columns = ", ".join(f"{name} {COLUMNS[name][0]}" + (" PRIMARY KEY" if name == keyed else "")
                        for name in COLUMNS)
    cur.execute(f"CREATE TABLE people ({columns})")
    cur.executemany("INSERT INTO people VALUES (?, ?, ?)", ROWS)
    return conn


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_a_refused_key_names_the_table_the_tag_and_the_value(tmp_path, fmt, column):
    _, sql_value, told = COLUMNS[column]
    conn = people(tmp_path, fmt, column)
    try:
        cur = conn.cursor()
        values = {"ID": "6", "NAME": "'Dee'", "BORN": "'2020-05-05'", column: sql_value}
        inserted = refusal(cur, "INSERT INTO people (ID, NAME, BORN) VALUES "
                                f"({values['ID']}, {values['NAME']}, {values['BORN']})")
        updated = refusal(cur, f"UPDATE people SET {column} = {sql_value} WHERE ID = 9")
        for error in (inserted, updated):
            assert str(error) == f'{PREFIX}: table "people", tag "PK_PEOPLE", value {told}'
            # A row refused by a key is an IntegrityError, as sqlite3 raises it.
            assert type(error) is travo.IntegrityError
        cur.execute("SELECT COUNT(*) FROM people WHERE ID = 9 AND NAME = 'Cy'")
        assert cur.fetchone() == (1,)
    finally:
        conn.close()


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind, value", [("NUMERIC(3,0)", 4), ("CHAR(6)", "ab  "),
                                         ("DATE", "2024-02-29")])
def test_a_unique_tag_built_over_a_value_twice_names_it(tmp_path, fmt, kind, value):
    told = {"N": "4", "C": '"ab"', "D": "2024-02-29"}[kind[0]]
    conn = people(tmp_path, fmt, None)
    try:
        cur = conn.cursor()
        cur.execute(f"ALTER TABLE people ADD COLUMN K {kind}")
        cur.execute("UPDATE people SET K = ?", (value,))
        error = refusal(cur, f"ALTER TABLE people ALTER COLUMN K {kind} UNIQUE")
        assert str(error) == f'{PREFIX}: table "people", tag "K", value {told}'
        assert type(error) is travo.OperationalError
    finally:
        conn.close()


@pytest.mark.parametrize("fmt, layout", [("FoxPro2", Layout(0x03, table_flags=0x01)),
                                         ("VisualFoxPro",
                                          Layout(0x30, table_flags=0x01, backlink=263))])
def test_a_character_expression_tag_tells_its_key(tmp_path, fmt, layout):
    # A candidate tag over UPPER(NAME)+CITY: "ann" in Paris clashes with "Ann" there.
    fields = [("NAME", "C", 6, 0), ("CITY", "C", 6, 0), ("QTY", "N", 3, 0)]
    rows = [("Ann", "Paris", 1), ("Bob", "Rome", 2)]
    records = [[char(n, 6), char(c, 6), number(q, 3, 0)] for n, c, q in rows]
    (tmp_path / "people.dbf").write_bytes(build_table(layout, fields, records))
    keys = sorted(((n.upper().ljust(6) + c.ljust(6)).encode(), r + 1)
                  for r, (n, c, _) in enumerate(rows))
    tag = IndexTag("NAMECITY", "UPPER(NAME)+CITY", 12, keys, options=0x64)
    (tmp_path / "people.cdx").write_bytes(build_cdx([tag]))
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    try:
        cur = conn.cursor()
        error = refusal(cur, "INSERT INTO people VALUES ('ann', 'Paris', 3)")
        assert str(error) == f'{PREFIX}: table "people", tag "NAMECITY", key "ANN   Paris"'
        cur.execute("SELECT COUNT(*) FROM people")
        assert cur.fetchone() == (2,)
    finally:
        conn.close()
