"""Round trips between the engine (through dbftool) and the independent libraries: tables written
by `dbf` read identically with the engine; tables created or changed by the engine read back
identically with the engine, dbfread and dbf. Fixtures are copied to tmp_path before any write."""

import datetime
import decimal
import shutil

import dbf
import dbfread
import pytest

import dbfbytes
from conftest import FIXTURES, hexbytes, iso, same_number

D = decimal.Decimal

# Memo lengths around the block sizes of every memo format: 0 and 1 byte, a dBase III block
# without its two end bytes (510) and whole (512), a dBase IV block without its 8-byte header
# (504), a Visual FoxPro block (64) without its header (56), and several blocks.
MEMO_SIZES = [0, 1, 56, 64, 504, 510, 512, 513, 2000]


def memo_text(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


def dbfread_rows(path, encoding="cp1252"):
    table = dbfread.DBF(str(path), encoding=encoding, load=True, recfactory=list)
    return [[v for _, v in r] for r in table.records], table


def dbf_rows(path):
    table = dbf.Table(str(path), codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        return [list(record) for record in table if not dbf.is_deleted(record)]
    finally:
        table.close()


def normal(value):
    """A reader's value in the tool's JSON form."""
    if value is None or isinstance(value, type(dbf.Null)):
        return None
    if isinstance(value, str):
        return value.rstrip()
    if isinstance(value, (bytes, bytearray)):
        return hexbytes(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return iso(value)
    return value


def agree(engine, other):
    other = normal(other)
    if isinstance(engine, str) and isinstance(other, str):
        return engine.rstrip() == other  # dbf pads text fields with blanks
    if isinstance(other, bool) or isinstance(engine, bool):
        return engine is other
    if isinstance(other, (int, float, D)) and isinstance(engine, (int, float, D)):
        return same_number(engine, other)
    if other in (None, "") and engine in (None, ""):
        return True
    return engine == other


def assert_rows(engine_rows, other_rows, who):
    assert len(engine_rows) == len(other_rows), who
    for n, (mine, theirs) in enumerate(zip(engine_rows, other_rows)):
        assert len(mine) == len(theirs), f"{who}: record {n} has {len(theirs)} values"
        for k, (a, b) in enumerate(zip(mine, theirs)):
            assert agree(a, b), f"{who}: record {n} field {k}: engine {a!r}, {who} {normal(b)!r}"


def live_values(dump, data_fields_only=True):
    keep = [i for i, f in enumerate(dump["fields"]) if not (data_fields_only and f["type"] == "0")]
    return [[r["values"][i] for i in keep] for r in dump["records"] if not r["deleted"]]


# Tables written by dbf, read with the engine ------------------------------------------------------

DBF_WRITTEN = {
    "db3": ("NAME C(20); QTY N(5,0); PRICE N(8,2); BORN D; OK L; NOTES M",
            [("Alpha", 1, D("2.50"), datetime.date(2024, 2, 29), True, "first memo"),
             ("Beta", -42, D("-0.01"), None, False, ""),
             ("Gamma Ü", 99999, D("12345.67"), datetime.date(1900, 1, 1), None, memo_text(700))]),
    "fp": ("NAME C(20); QTY N(5,0); PRICE F(10,3); BORN D; OK L; NOTES M",
           [("Alpha", 1, 2.5, datetime.date(2024, 2, 29), True, "first memo"),
            ("Beta", -42, -0.125, None, False, ""),
            ("Gamma é", 7, 1234.5, datetime.date(1999, 12, 31), None, memo_text(200))]),
    "vfp": ("NAME C(20) NULL; QTY I; PRICE Y; BORN D NULL; AT T; OK L NULL; RATE B",
            [("Alpha", 1, D("2.5"), datetime.date(2024, 2, 29),
              datetime.datetime(2024, 2, 29, 13, 14, 15), True, 0.5),
             (None, -42, D("-0.0001"), None, datetime.datetime(2000, 1, 1), None, -1e300),
             # 2147483646: dbf 0.99 refuses the largest integer, 2147483647.
             ("Gamma", 2147483646, D("922337203685477.5807"), datetime.date(1899, 12, 30),
              datetime.datetime(1999, 12, 31, 23, 59, 59), False, 3.25)]),
    "vfp-memo": ("NAME C(20) NULL; NOTES M NULL",
                 [("Alpha", "first memo"), (None, None), ("Gamma", memo_text(130))]),
}


# dbf writes Visual FoxPro tables with memo fields but without the memo flag (header byte 28
# bit 0x02): "vfp-memo" checks that the engine uses the .fpt beside the table all the same.
DBF_WRITTEN_DIFFERENCES = {}


def dbf_written_params():
    params = []
    for kind in sorted(DBF_WRITTEN):
        marks = []
        if kind in DBF_WRITTEN_DIFFERENCES:
            marks.append(pytest.mark.xfail(reason=DBF_WRITTEN_DIFFERENCES[kind], strict=True))
        params.append(pytest.param(kind, marks=marks, id=kind))
    return params


@pytest.mark.parametrize("kind", dbf_written_params())
def test_tables_written_by_dbf_read_identically(tool, tmp_path, kind):
    spec, rows = DBF_WRITTEN[kind]
    path = tmp_path / f"{kind}.dbf"
    table = dbf.Table(str(path), spec, dbf_type=kind.split("-")[0], codepage="cp1252")
    table.open(dbf.READ_WRITE)
    for row in rows:
        table.append(row)
    table.close()

    dump = tool.dump(path)
    engine = live_values(dump)
    assert_rows(engine, rows, "written")
    assert_rows(engine, dbf_rows(path), "dbf")
    if not kind.startswith("vfp"):  # dbfread does not read Visual FoxPro null flags
        assert_rows(engine, dbfread_rows(path)[0], "dbfread")


# Tables created by the engine, read with dbfread and dbf -----------------------------------------

# Clipper files share their first byte with dBase IV and V: reading them as Clipper needs the
# format named. Codebase files are told from FoxPro 2 ones by their records.
READ_OPTIONS = {"dfClipper": ["--format", "clipper"]}


def create(tool, path, fmt, columns, rows, codepage=1252):
    result = tool.run("create", path, "--format", fmt, "--codepage", codepage,
                      input={"columns": columns, "rows": rows})
    assert result.returncode == 0, result.stderr
    return tool.dump(path, *READ_OPTIONS.get(fmt, []))


# Per format: the columns every variant has, and what it adds.
COMMON_COLUMNS = [
    {"name": "NAME", "type": "CHAR", "length": 12},
    {"name": "QTY", "type": "NUMERIC", "length": 6, "scale": 0},
    {"name": "PRICE", "type": "NUMERIC", "length": 9, "scale": 2},
    {"name": "BORN", "type": "DATE"},
    {"name": "OK", "type": "LOGICAL"},
    {"name": "NOTES", "type": "MEMO"},
]
COMMON_ROWS = [
    ["Alpha", 1, 2.5, {"date": "2024-02-29"}, True, "first"],
    ["Beta", -42, -0.01, None, False, ""],
    ["", 0, 0, {"date": "1900-01-01"}, None, None],
]

VARIANTS = {
    "dbase3": ("dfdBaseIII", [], []),
    "dbase4": ("dfdBaseIV", [{"name": "RATE", "type": "FLOAT", "length": 12, "scale": 3}],
               [0.125, -1.5, None]),
    "dbase7": ("dfdBaseVII", [{"name": "COUNT", "type": "INTEGER"},
                              {"name": "RATE", "type": "DOUBLE"},
                              {"name": "STAMP", "type": "TIMESTAMP"}],
               [[7, 0.5, {"datetime": "2024-01-02T03:04:05"}],
                [-2147483647, -1e300, {"datetime": "1999-12-31T23:59:59"}],
                [0, 0, None]]),
    "dbase5": ("dfdBaseV", [{"name": "RATE", "type": "FLOAT", "length": 12, "scale": 3}],
               [0.125, -1.5, None]),
    "foxpro": ("dfFoxPro2", [{"name": "RATE", "type": "FLOAT", "length": 12, "scale": 3}],
               [0.125, -1.5, None]),
    "codebase": ("dfCodebase", [], []),
    "clipper": ("dfClipper", [], []),
    "hipersix": ("dfHiPerSix", [], []),
    "vfp": ("dfVisualFoxPro", [{"name": "COUNT", "type": "INTEGER"},
                               {"name": "COST", "type": "CURRENCY"},
                               {"name": "RATE", "type": "DOUBLE"},
                               {"name": "AT", "type": "DATETIME"}],
            [[7, {"currency": "12.3456"}, 0.5, {"datetime": "2024-01-02T03:04:05"}],
             [-2147483647, {"currency": "-0.0001"}, -1e300, {"datetime": "1999-12-31T23:59:59"}],
             [0, {"currency": "0"}, 0, None]]),
}


def variant_table(variant):
    fmt, extra_columns, extra_values = VARIANTS[variant]
    columns = COMMON_COLUMNS + extra_columns
    rows = []
    for n, row in enumerate(COMMON_ROWS):
        extra = extra_values[n] if extra_values and isinstance(extra_values[n], list) else (
            [extra_values[n]] if extra_values else [])
        rows.append(row + extra)
    return fmt, columns, rows


def expected_value(column, value):
    """What a created value reads back as in the tool's JSON form."""
    if isinstance(value, dict):
        if "date" in value:
            return value["date"]
        if "datetime" in value:
            return value["datetime"]
        if "currency" in value:
            return D(value["currency"])
        return value
    return value


# The independent readers of each variant's files besides the byte-level expectation ("bytes",
# built by dbfbytes from the values written): dbf has no dBase IV memos and no dBase VII, dbfread
# no dBase VII layout and no Visual FoxPro null flags; dbfread reads Clipper memo blocks as dBase
# IV ones, knows no Codebase records without a deletion byte and no HiPer-Six .smt memo file, and
# dbf knows none of the three. Every case also compares the engine with the values written.
READERS = {
    "dbase3": ["dbfread", "dbf", "bytes"],
    "dbase4": ["dbfread", "bytes"],
    "dbase5": ["dbfread", "bytes"],
    "dbase7": ["bytes"],
    "foxpro": ["dbfread", "dbf", "bytes"],
    "vfp": ["dbf"],
    "codebase": ["bytes"],
    "clipper": ["bytes"],
    "hipersix": ["bytes"],
}
# dbfread 2.0.7 assumes 512-byte dBase IV memo blocks, while the engine writes the block size
# (1024) into the .dbt header and uses it: for these variants dbfread reads the records, memo
# references included, and the test's own reader the memo values, at the block size the header
# gives.
DBT_BLOCK_SIZE_FROM_HEADER = {"dbase4", "dbase5"}
# The format a created file is detected as when it is opened again (version byte 0x8B: dBase
# IV/V family, detected as dBase V). Codebase tables are read with --format codebase and report
# the FoxPro 2 format their table class carries.
READ_AS = {"dfdBaseIV": "dfdBaseV", "dfCodebase": "dfFoxPro2"}


def reader_params(variants):
    return [pytest.param(variant, reader, id=f"{variant}-{reader}")
            for variant in variants for reader in READERS[variant]]


class MemoBlockParser(dbfread.FieldParser):
    """dbfread's parser with memo fields read as their block number."""

    def parseM(self, field, data):
        return dbfbytes.memo_block(data)


def dbfread_rows_dbt_read_apart(path, columns):
    """dbfread's rows with every memo value read from the .dbt by the test's reader."""
    table = dbfread.DBF(str(path), encoding="cp1252", load=True, recfactory=list,
                        parserclass=MemoBlockParser)
    memo = path.with_suffix(".dbt").read_bytes()
    rows = []
    for record in table.records:
        row = []
        for column, (_, value) in zip(columns, record):
            if column["type"] == "MEMO":
                value = dbfbytes.dbt_value(memo, value).decode("cp1252") if value else None
            row.append(value)
        rows.append(row)
    return rows


def read_back(path, reader, variant, columns):
    if reader == "dbf":
        return dbf_rows(path)
    if variant in DBT_BLOCK_SIZE_FROM_HEADER:
        return dbfread_rows_dbt_read_apart(path, columns)
    return dbfread_rows(path)[0]


# The files as the engine must write them --------------------------------------------------------

# Per variant: the table's layout (dbfbytes.Layout) and its memo file's format. 0x03 in header
# byte 29 is the language driver of code page 1252, the tables' code page.
LAYOUTS = {
    "dbase3": dbfbytes.Layout(0x83, driver=0x03),
    "dbase4": dbfbytes.Layout(0x8B, driver=0x03),
    "dbase5": dbfbytes.Layout(0x8B, driver=0x03),
    # The driver name the engine gives code page 1252.
    "dbase7": dbfbytes.Layout(0x8C, driver=0x03, driver_name=b"DBWINUK0"),
    # FoxPro marks the memo file in byte 28 as well; the engine leaves 264 zero bytes after the
    # descriptors' terminator.
    "foxpro": dbfbytes.Layout(0xF5, driver=0x03, table_flags=0x02, field_offsets=True,
                              backlink=264),
    "codebase": dbfbytes.Layout(0xF5, driver=0x03, table_flags=0x02, field_offsets=True,
                                backlink=264, deletion_byte=False),
    # A dBase IV version byte: Clipper's memo blocks have the dBase IV layout.
    "clipper": dbfbytes.Layout(0x8B, driver=0x03),
    "hipersix": dbfbytes.Layout(0xED, driver=0x03),
}
MEMO_FORMATS = {
    "dbase3": (".dbt", dbfbytes.MemoFormat("dbt3", 512, 512)),
    "dbase4": (".dbt", dbfbytes.MemoFormat("dbt4", 1024, 1024)),
    "dbase5": (".dbt", dbfbytes.MemoFormat("dbt4", 1024, 1024)),
    "dbase7": (".dbt", dbfbytes.MemoFormat("dbt4", 1024, 1024)),
    "foxpro": (".fpt", dbfbytes.MemoFormat("fpt", 64, 512)),
    "codebase": (".fpt", dbfbytes.MemoFormat("fpt", 64, 512)),
    "clipper": (".dbt", dbfbytes.MemoFormat("clipper", 512, 512)),
    "hipersix": (".smt", dbfbytes.MemoFormat("smt", 64, 512)),
}

# Codebase writes block 0 into the memo field of a record without memo value, the others blanks.
NO_MEMO = {"codebase": b"0".rjust(10)}

LETTERS = {"CHAR": "C", "NUMERIC": "N", "FLOAT": "F", "DATE": "D", "LOGICAL": "L", "MEMO": "M",
           "INTEGER": "I", "DOUBLE": "O", "TIMESTAMP": "@"}
FIXED_LENGTHS = {"D": 8, "L": 1, "M": 10, "I": 4, "O": 8, "@": 8}


def descriptor(column):
    letter = LETTERS[column["type"]]
    return (column["name"], letter, column.get("length", FIXED_LENGTHS.get(letter)),
            max(column.get("scale", 0), 0))


def field_image(column, value):
    """The stored bytes of a value written to a field that is no memo."""
    _, letter, length, decimals = descriptor(column)
    if isinstance(value, dict):
        value = value.get("date") or value.get("datetime")
    if letter == "C":
        return dbfbytes.char(value, length)
    if letter in "NF":
        return dbfbytes.number(value, length, decimals)
    if letter == "D":
        return dbfbytes.date(value)
    if letter == "L":
        return dbfbytes.logical(value)
    if letter == "I":
        return dbfbytes.encode_long(value)
    if letter == "O":
        return dbfbytes.encode_double(value)
    return dbfbytes.encode_timestamp(value)


def expected_files(variant, columns, rows, stem):
    """The table's bytes, the memo file's header area and every memo value's bytes by block, for
    the rows written in order: each value goes to the next free block after the header and the
    values before it."""
    memo = MEMO_FORMATS[variant][1]
    block, values, records = memo.first_block, {}, []
    for row in rows:
        images = []
        for column, value in zip(columns, row):
            if column["type"] != "MEMO":
                images.append(field_image(column, value))
                continue
            data = None if value is None else value.encode("cp1252")
            if data is None or (not data and not memo.stores_empty):
                images.append(NO_MEMO.get(variant, memo.reference(0, b"")))
                continue
            frame = memo.frame(data)
            images.append(memo.reference(block, data))
            values[block] = frame
            block += -(-len(frame) // memo.block_size)
        records.append(images)
    table = dbfbytes.build_table(LAYOUTS[variant], [descriptor(c) for c in columns], records)
    return table, memo.header(block, stem), values


def where(data, at, columns, layout):
    """Where a table byte lies, for messages."""
    table = dbfbytes.read_table(data, layout.deletion_byte)
    if at < table.header_size:
        return f"header byte {at}"
    n, k = divmod(at - table.header_size, table.record_size)
    name = next((c["name"] for c, f in zip(columns, table.fields)
                 if f.offset <= k < f.offset + f.length), "deletion byte")
    return f"record {n}, {name}"


def assert_written_as_built(path, variant, columns, rows):
    """The table and memo file the engine wrote hold the bytes dbfbytes builds from the values
    written."""
    table, memo_header, values = expected_files(variant, columns, rows, path.stem)
    written = path.read_bytes()
    # Bytes 1-3 are the date of the last update: the day the file was written (the day before
    # when the run passes midnight).
    updated = datetime.date(1900 + written[1], written[2], written[3])
    assert datetime.date.today() - updated in (datetime.timedelta(0), datetime.timedelta(1))
    written = written[:1] + b"\0\0\0" + written[4:]
    if written != table:
        at = next((i for i, (a, b) in enumerate(zip(written, table)) if a != b),
                  min(len(written), len(table)))
        place = where(table, at, columns, LAYOUTS[variant])
        assert written == table, (f"first difference at {at} ({place}): "
                                  f"{written[at:at + 16].hex()} written, {table[at:at + 16].hex()}")
    ext, memo = MEMO_FORMATS[variant]
    stored = path.with_suffix(ext).read_bytes()
    assert stored[:len(memo_header)] == memo_header, "memo file header"
    for block, frame in values.items():
        at = block * memo.block_size
        assert stored[at:at + len(frame)] == frame, f"memo value at block {block}"


@pytest.mark.parametrize("variant, reader", reader_params(sorted(VARIANTS)))
def test_created_tables_read_back(tool, tmp_path, variant, reader):
    fmt, columns, rows = variant_table(variant)
    path = tmp_path / "created.dbf"
    dump = create(tool, path, fmt, columns, rows)
    assert dump["format"] == READ_AS.get(fmt, fmt)
    names = [f["name"] for f in dump["fields"] if f["type"] != "0"]
    assert names == [c["name"] for c in columns]
    engine = live_values(dump)
    expected = [[expected_value(c, v) for c, v in zip(columns, row)] for row in rows]
    assert_rows(engine, expected, "created")
    if reader == "bytes":
        assert_written_as_built(path, variant, columns, rows)
    else:
        assert_rows(engine, read_back(path, reader, variant, columns), reader)


MEMO_COLUMNS = [{"name": "N", "type": "NUMERIC", "length": 5, "scale": 0},
                {"name": "NOTES", "type": "MEMO"}]


@pytest.mark.parametrize("variant, reader", reader_params(
    ["dbase3", "dbase4", "dbase5", "dbase7", "foxpro", "vfp", "codebase", "clipper", "hipersix"]))
def test_memo_sizes_round_trip(tool, tmp_path, variant, reader):
    fmt = VARIANTS[variant][0]
    path = tmp_path / "memo.dbf"
    rows = [[size, memo_text(size)] for size in MEMO_SIZES]
    dump = create(tool, path, fmt, MEMO_COLUMNS, rows)
    engine = live_values(dump)
    assert [r[1] or "" for r in engine] == [memo_text(s) for s in MEMO_SIZES]
    assert_rows(engine, rows, "written")
    if reader == "bytes":
        assert_written_as_built(path, variant, MEMO_COLUMNS, rows)
    else:
        assert_rows(engine, read_back(path, reader, variant, MEMO_COLUMNS), reader)


def test_vfp_nullable_fields_round_trip(tool, tmp_path):
    path = tmp_path / "nulls.dbf"
    columns = [{"name": "NAME", "type": "CHAR", "length": 8},
               {"name": "QTY", "type": "INTEGER"},
               {"name": "BORN", "type": "DATE"},
               {"name": "NOTES", "type": "MEMO"},
               {"name": "KEPT", "type": "CHAR", "length": 4, "notnull": True}]
    rows = [[None, None, None, None, "a"], ["x", 0, {"date": "2001-02-03"}, "", "b"]]
    dump = create(tool, path, "dfVisualFoxPro", columns, rows)
    by_name = {f["name"]: f for f in dump["fields"]}
    assert by_name["NAME"]["nullable"] and not by_name["KEPT"]["nullable"]
    engine = live_values(dump)
    assert engine[0][:4] == [None, None, None, None]
    assert engine[1][:3] == ["x", 0, "2001-02-03"]
    theirs = dbf_rows(path)
    assert [normal(v) for v in theirs[0][:4]] == [None, None, None, None]
    assert_rows(engine, theirs, "dbf")


# Changes to copies of real tables ----------------------------------------------------------------

def copy_fixture(tmp_path, relpath, companions=()):
    src = FIXTURES / relpath
    dst = tmp_path / src.name
    shutil.copy(src, dst)
    for ext in companions:
        shutil.copy(src.with_suffix(ext), dst.with_suffix(ext))
    return dst


def test_append_update_delete_on_a_dbase_iii_memo_table(tool, tmp_path):
    path = copy_fixture(tmp_path, "ruby-dbf/dbase_83.dbf", [".dbt"])
    before = tool.dump(path, "--codepage", 1252)
    count = len(before["records"])
    tool.write("append", path, "--codepage", 1252,
               input={"rows": [{"ID": 9001, "CODE": "NEW", "NAME": "Appended row",
                                "PRICE": 1.25, "DESC": memo_text(600), "TAXABLE": True}]})
    tool.write("update", path, "--codepage", 1252, "--recno", 0,
               input={"values": {"NAME": "Renamed", "DESC": "short now"}})
    tool.write("delete", path, "--recno", 1)

    after = tool.dump(path, "--codepage", 1252)
    assert len(after["records"]) == count + 1
    new = after["records"][-1]["values"]
    name = lambda f: [i for i, x in enumerate(after["fields"]) if x["name"] == f][0]  # noqa: E731
    assert new[name("ID")] == 9001 and new[name("DESC")] == memo_text(600)
    first = after["records"][0]["values"]
    assert first[name("NAME")] == "Renamed" and first[name("DESC")] == "short now"
    # Fields not named in the update keep their values.
    assert first[name("CODE")] == before["records"][0]["values"][name("CODE")]
    assert after["records"][1]["deleted"] and not before["records"][1]["deleted"]

    rows, table = dbfread_rows(path)
    assert len(table.records) == count and len(table.deleted) == 1
    assert_rows(live_values(after), rows, "dbfread")
    assert_rows(live_values(after), dbf_rows(path), "dbf")

    tool.write("delete", path, "--recno", 1, "--undelete")
    assert not tool.dump(path, "--codepage", 1252)["records"][1]["deleted"]


def field_extents(path):
    """(offset, length) of every field of a table with 32-byte descriptors."""
    data = path.read_bytes()
    header_size = int.from_bytes(data[8:10], "little")
    extents, offset, at = [], 1, 32
    while at + 32 <= header_size and data[at] != 0x0D:
        extents.append((offset, data[at + 16]))
        offset += data[at + 16]
        at += 32
    return extents


def record_bytes(path, recno):
    data = path.read_bytes()
    header_size = int.from_bytes(data[8:10], "little")
    record_size = int.from_bytes(data[10:12], "little")
    start = header_size + recno * record_size
    return data[start:start + record_size]


def whole_seconds(value):
    """A dbfread date-time as the engine reads it: Visual FoxPro milliseconds rounded to seconds."""
    if isinstance(value, datetime.datetime) and value.microsecond:
        return (value + datetime.timedelta(milliseconds=500)).replace(microsecond=0)
    return value


def test_update_on_a_vfp_table_with_nulls(tool, tmp_path):
    path = copy_fixture(tmp_path, "dbffile/vfp9_30_memo.dbf", [".fpt"])
    before = tool.dump(path)
    old_bytes = record_bytes(path, 0)
    tool.write("update", path, "--recno", 0, input={"values": {before["fields"][1]["name"]: "memo after"}})
    after = tool.dump(path)
    assert after["records"][0]["values"][1] == "memo after"
    for k, (a, b) in enumerate(zip(before["records"][0]["values"], after["records"][0]["values"])):
        if k != 1:
            assert a == b
    # The fields the update did not name keep their bytes, milliseconds of date-times included.
    new_bytes = record_bytes(path, 0)
    for k, (offset, length) in enumerate(field_extents(path)):
        if k != 1:
            assert new_bytes[offset:offset + length] == old_bytes[offset:offset + length], k
    rows, _ = dbfread_rows(path)
    rows = [[whole_seconds(v) for v in row] for row in rows]
    assert_rows(live_values(after, False), rows, "dbfread")


# Field types no independent reader knows: read back with the engine ------------------------------

EVERY_TYPE = {
    "dbase7": (
        [{"name": "ID", "type": "AUTOINC", "autoinc": True},
         {"name": "BIN", "type": "BINARY"},
         {"name": "GEN", "type": "GENERAL"},
         {"name": "DBL", "type": "DOUBLE"},
         {"name": "INT", "type": "INTEGER"},
         {"name": "TS", "type": "TIMESTAMP"},
         {"name": "FLT", "type": "FLOAT", "length": 10, "scale": 2}],
        [{"BIN": {"hex": "00ff"}, "GEN": {"hex": "0102"}, "DBL": 1.5, "INT": -3,
          "TS": {"datetime": "2020-05-06T07:08:09"}, "FLT": 2.25},
         {"BIN": None, "GEN": None, "DBL": None, "INT": None, "TS": None, "FLT": None}],
        # + counts from 1; I and O written NULL are zero bytes, which no value encodes to: NULL.
        [[1, {"hex": "00ff"}, {"hex": "0102"}, 1.5, -3, "2020-05-06T07:08:09", 2.25],
         [2, None, None, None, None, None, None]]),
    "vfp": (
        [{"name": "ID", "type": "AUTOINC"},
         {"name": "W", "type": "BLOB"},
         {"name": "Q", "type": "VARBINARY", "length": 6},
         {"name": "V", "type": "VARCHAR", "length": 6},
         {"name": "G", "type": "GENERAL"},
         {"name": "V2", "type": "VARCHAR", "length": 4, "notnull": True},
         {"name": "Y", "type": "CURRENCY"},
         {"name": "T", "type": "DATETIME"}],
        [{"W": {"hex": "00ff"}, "Q": {"hex": "0102"}, "V": "ab", "G": {"hex": "99"}, "V2": "abcd",
          "Y": {"currency": "-1.5"}, "T": {"datetime": "2000-02-29T12:00:00"}},
         {"W": None, "Q": None, "V": None, "G": None, "V2": "", "Y": None, "T": None},
         {"W": {"hex": ""}, "Q": {"hex": "010203040506"}, "V": "abcdef", "G": {"hex": ""},
          "V2": "x", "Y": {"currency": "0.0001"}, "T": {"datetime": "1899-12-30T00:00:01"}}],
        [[1, {"hex": "00ff"}, {"hex": "0102"}, "ab", {"hex": "99"}, "abcd", D("-1.5"),
          "2000-02-29T12:00:00"],
         [2, None, None, None, None, None, None, None],
         [3, {"hex": ""}, {"hex": "010203040506"}, "abcdef", {"hex": ""}, "x", D("0.0001"),
          "1899-12-30T00:00:01"]]),
}


@pytest.mark.parametrize("variant", sorted(EVERY_TYPE))
def test_every_type_reads_back(tool, tmp_path, variant):
    columns, rows, expected = EVERY_TYPE[variant]
    dump = create(tool, tmp_path / "types.dbf", VARIANTS[variant][0], columns, rows)
    engine = live_values(dump)
    assert len(engine) == len(expected)
    for n, (mine, want) in enumerate(zip(engine, expected)):
        for column, a, b in zip(columns, mine, want):
            # A zero-length binary value may read back as no value.
            if b == {"hex": ""} and a is None:
                continue
            assert agree(a, b), f"record {n} {column['name']}: engine {a!r}, expected {b!r}"


@pytest.mark.parametrize("relpath, codepage", [
    ("dbffile/dbase_not_latin1.dbf", 950),  # Big5 names
    ("php-xbase/dBase/dBaseIII_nomemo.dbf", 1252),
])
def test_field_names_written_back_keep_their_bytes(tool, tmp_path, relpath, codepage):
    """Field names read with the table's code page (valid UTF-8 text) and written into a new
    table with that code page are stored with the bytes they had."""
    source = FIXTURES / relpath
    dump = tool.dump(source, "--codepage", codepage)
    columns = [{"name": f["name"], "type": "CHAR", "length": 4} for f in dump["fields"]]
    path = tmp_path / "names.dbf"
    created = create(tool, path, "dfdBaseIII", columns, [], codepage=codepage)
    assert [f["name"] for f in created["fields"]] == [f["name"] for f in dump["fields"]]
    original, written = source.read_bytes(), path.read_bytes()
    for i in range(len(columns)):
        at = 32 + 32 * i
        assert written[at:at + 11] == original[at:at + 11], dump["fields"][i]["name"]
    # dbfread decodes the written names with the same code page to the same text.
    names = dbfread.DBF(str(path), encoding=f"cp{codepage}").field_names
    assert names == [f["name"] for f in dump["fields"]]


# Date-times before 1899-12-30: the day serial is negative and the time of day its fraction.
EARLY_DATETIMES = ["1800-01-01T06:00:00", "1899-12-29T18:30:15", "1899-12-30T00:00:01",
                   "1700-03-01T23:59:59"]


@pytest.mark.parametrize("variant", ["vfp", "dbase7"])
def test_date_times_before_1899_keep_their_day_and_time(tool, tmp_path, variant):
    column = {"vfp": "DATETIME", "dbase7": "TIMESTAMP"}[variant]
    rows = [[{"datetime": text}] for text in EARLY_DATETIMES]
    dump = create(tool, tmp_path / "early.dbf", VARIANTS[variant][0],
                  [{"name": "AT", "type": column}], rows)
    assert [r[0] for r in live_values(dump)] == EARLY_DATETIMES
    if variant == "vfp":
        got = [r[0] for r in dbf_rows(tmp_path / "early.dbf")]
        assert [iso(v) for v in got] == EARLY_DATETIMES
