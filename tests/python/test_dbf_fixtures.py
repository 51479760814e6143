"""Every table file in tests/fixtures/ read by the engine (through dbftool) and by the independent
reader dbfread with the same code page: the structure and every value agree, or the engine refuses
the file with a clear message and no rows. Where dbfread reads a part of a file wrongly, that part
alone is left to the test's own byte reader (dbfbytes) or to values pinned from the file's bytes."""

import codecs
import dataclasses
import datetime
import decimal
import re
import shutil
import subprocess

import dbfread
import pytest

import dbfbytes
from conftest import FIXTURES, hexbytes, iso, same_number

ALL_TABLES = sorted(
    str(p.relative_to(FIXTURES)) for p in FIXTURES.rglob("*") if p.suffix.lower() == ".dbf")

# Code pages given to both readers where the header names none (or names a wrong one) and the
# text is not ASCII. The engine's own default (UTF-8, 1252 for invalid bytes) is checked by
# dbase_83.dbf below, where both are left to their defaults except dbfread's ASCII fallback.
CODEPAGES = {
    "dbase-rs/cp850.dbf": 850,
    "dbffile/WSPMST.DBF": 874,
    "dbffile/dbase_not_latin1.dbf": 950,
    "php-xbase/dBase/dBaseIII_nomemo.dbf": 1252,
    "php-xbase/dBase/dBaseIV.dbf": 866,
    "php-xbase/dbf/cbrf_122019N1.dbf": 866,
    "php-xbase/foxpro/Foxpro2.dbf": 866,
    "ruby-dbf/dbase_03_cyrillic.dbf": 866,
    "ruby-dbf/dbase_f5.dbf": 866,
}

# Mazovia (code page 620, Polish MS-DOS): code page 437 with Polish letters in 17 places, as
# the public descriptions of the code page give them (its conversion tables to ISO 8859-2 and
# 1250 among them). dbfread reads it as the codec "mazovia" registered here.
MAZOVIA_POLISH = {
    0x86: "ą", 0x8D: "ć", 0x8F: "Ą", 0x90: "Ę", 0x91: "ę", 0x92: "ł", 0x95: "Ć", 0x98: "Ś",
    0x9C: "Ł", 0x9E: "ś", 0xA0: "Ź", 0xA1: "Ż", 0xA3: "Ó", 0xA4: "ń", 0xA5: "Ń", 0xA6: "ź",
    0xA7: "ż",
}
MAZOVIA = "".join(MAZOVIA_POLISH.get(b, bytes([b]).decode("cp437")) for b in range(256))


def _find_mazovia(name):
    if name != "mazovia":
        return None
    table = codecs.charmap_build(MAZOVIA)
    return codecs.CodecInfo(name="mazovia",
                            encode=lambda text, errors="strict": codecs.charmap_encode(
                                text, errors, table),
                            decode=lambda data, errors="strict": codecs.charmap_decode(
                                data, errors, MAZOVIA))


codecs.register(_find_mazovia)

# dbfread's encoding where the engine is left to its default or to the code page the header
# names.
REFERENCE_ONLY_ENCODINGS = {
    # No code page in the header and bytes that are not UTF-8: the engine reads them as 1252.
    "dbffile/dbase_83.dbf": "cp1252",
    "ruby-dbf/dbase_83.dbf": "cp1252",
    # dBase VII names its code page in the driver name (DB866RU0), which dbfread does not read.
    "php-xbase/dBase/dBaseVII.dbf": "cp866",
    # Driver byte 0x69; Python has no codec of its own for it.
    "ruby-dbf/mazovia.dbf": "mazovia",
}

# Files the engine refuses, with the message it must give (a regular expression).
REFUSED = {
    "ruby-dbf/dbase_02.dbf": r"^Invalid header size \(\d+\): .*dbase_02\.dbf$",  # dBase II header
    "dbase-rs/contain_none_float.dbf":
        r'^Type "F" of the field "value_f" is not allowed for a table of type dBaseIII in file ',
    "dbase-rs/contain_null_padded_numeric.dbf":
        r'^Field "number" of type "N" has a wrong size 50',
    "dbase-rs/stations_with_deleted.dbf":
        r'^Field "line" does not fit the record size 1016',
    # "1,200.00" in a numeric field: no number, the read stops with the field's name.
    "php-xbase/socios.dbf": r'^Invalid data for the field "SALARIO"',
}

# Tables whose memo file is missing: without options the engine refuses them with a message
# naming the file; with --ignore-metadata-errors they open and their memo fields read as NULL,
# as dbfread's (ignore_missing_memofile) do.
MISSING_MEMO = {
    "dbffile/dbase_8b_missing_memo.dbf": r'^Cannot open file ".*dbase_8b_missing_memo\.dbt"',
    "ruby-dbf/dbase_83_missing_memo.dbf": r'^Cannot open file ".*dbase_83_missing_memo\.dbt"',
    "ruby-dbf/dbase_8c.dbf": r'^Cannot open file ".*dbase_8c\.dbt"',
    "dbffile/vfp_gb2312_memo.dbf": r'^Cannot open file ".*vfp_gb2312_memo\.fpt"',
    "dbfread-cases/no_memofile.dbf": r'^Cannot open file ".*no_memofile\.fpt"',
    "php-xbase/foxpro/1.dbf": r'^Cannot open file ".*1\.fpt"',
}


# Tables whose production index file (.mdx) is missing: they read as they are, and a write, which
# would leave the index stale for the programs that keep it, is refused naming the file.
MISSING_INDEX = {
    "ruby-dbf/dbase_8c.dbf": r'^The index file .*dbase_8c\.mdx of the table .* is missing',
}


def read_options(relpath):
    """The dbftool options a fixture is read with: its code page, and the option that opens a
    table without its memo file."""
    codepage = CODEPAGES.get(relpath)
    options = ["--codepage", codepage] if codepage else []
    if relpath in MISSING_MEMO:
        options.append("--ignore-metadata-errors")
    return options


def blank_deletion_bytes(data):
    """The table with every record's NUL deletion byte set to a blank."""
    table = dbfbytes.read_table(data)
    out = bytearray(data)
    for n in range(table.record_count):
        at = table.header_size + n * table.record_size
        if out[at] == 0:
            out[at] = 0x20
    return bytes(out)


# Tables dbfread reads from a copy the test rewrites, with the reason: only the part it reads
# wrongly changes, the values stay as stored.
# dbfread reads dBase VII's 48-byte descriptors as 32-byte ones.
LEVEL7_LAYOUT = dbfbytes.level7_as_32_byte_layout
REFERENCE_COPIES = {
    "php-xbase/dBase/dBaseVII.dbf": LEVEL7_LAYOUT,
    "php-xbase/dBase/dBaseVII_double.dbf": LEVEL7_LAYOUT,
    "php-xbase/dBase/dBaseVII_int.dbf": LEVEL7_LAYOUT,
    "php-xbase/dBase/dBaseVII_ts.dbf": LEVEL7_LAYOUT,
    "ruby-dbf/dbase_8c.dbf": LEVEL7_LAYOUT,
    # Its records' deletion byte is NUL instead of a blank: dbfread skips such records, the
    # engine reads them as live ones (only "*" marks a deleted record); the text is what counts.
    "ruby-dbf/mazovia.dbf": blank_deletion_bytes,
}


class Level7Parser(dbfread.FieldParser):
    """dbfread's parser with the dBase VII binary fields, which it reads in the Visual FoxPro
    layout, decoded from their bytes by the test's own reader."""

    def parseI(self, field, data):
        return dbfbytes.decode_long(data)

    parse2B = parseI  # +

    def parseO(self, field, data):
        return dbfbytes.decode_double(data)

    def parse40(self, field, data):  # @
        return dbfbytes.decode_timestamp(data)


class StoredBytesParser(dbfread.FieldParser):
    """dbfread's parser with the letters it does not know (W, Q) read as their stored bytes:
    their values are pinned below instead."""

    def parseW(self, field, data):
        return data

    parseQ = parseW


@dataclasses.dataclass(frozen=True)
class MemoBytes:
    """A pinned value: the bytes stored at a block of the table's .fpt."""
    block: int


def lorem(length):
    text = ("Lorem ipsum dolor sit amet, consetetur sadipscing elitr, sed diam nonumy eirmod "
            "tempor invidunt ut labore et ")
    return text + "a" * (length - len(text))


# Values of the fields dbfread reads wrongly or not at all, per record in file order, taken from
# the files' bytes: W is a memo block number (0: none), Q and V keep their length in their last
# byte when the field's varlength bit in _NullFlags is set (each V and Q field has one, just
# before its null bit). dbfread reads V as C, length byte included.
PINNED = {
    "go-dbase/table/TEST.DBF": {
        "BLOB": [None, None, None],
        # 11 22 ... aa: ten bytes, no length byte; aa bb cc .. 03; length byte 00.
        "VARBIN_NIL": [hexbytes(bytes.fromhex("112233445566778899aa")), hexbytes(b"\xaa\xbb\xcc"),
                       hexbytes(b"")],
        # Length byte 1f (31); all 254 bytes; length byte 00.
        "VAR_NIL": ["Test value with variable length", lorem(254), ""],
        "VAR": ["", "", "Test"],
    },
    "php-xbase/foxpro/vfp.dbf": {
        "BLOB": [MemoBytes(0x1346), None, None],  # 46 13 00 00: block 4934
        "VARCHAR": ["qwe", "asd", "zxc"],
        "VARBINARY": [hexbytes(b"\xab\xcd\xef"), hexbytes(b"\x12\x34"), hexbytes(b"\xfa\xce\x8d")],
        "VARCHAR_BI": ["qwe", "asd", ""],
    },
}
# The tables above, which dbfread cannot read alone, with the reason: tests that compare with
# dbfread alone leave them out.
KNOWN_DIFFERENCES = {
    **{relpath: "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones"
       for relpath, copy in REFERENCE_COPIES.items() if copy is LEVEL7_LAYOUT},
    "ruby-dbf/mazovia.dbf": "its records' deletion byte is NUL, dbfread skips them",
    **{relpath: "dbfread 2.0.7 knows no W or Q fields and reads V fields as C ones"
       for relpath in PINNED},
}
PARSERS = {relpath: Level7Parser for relpath, copy in REFERENCE_COPIES.items()
           if copy is LEVEL7_LAYOUT}
PARSERS.update({relpath: StoredBytesParser for relpath in PINNED})


def pinned_value(value, path):
    if isinstance(value, MemoBytes):
        memo = next(p for p in path.parent.glob(path.stem + ".*") if p.suffix.lower() == ".fpt")
        return hexbytes(dbfbytes.fpt_value(memo.read_bytes(), value.block))
    return value


def refused_message(relpath):
    return REFUSED.get(relpath)


# A byte the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D of 1252) reads as the C1
# control of the same number, as Windows reads it.
codecs.register_error("c1", lambda error: (chr(error.object[error.start]), error.start + 1))

# Tables with such bytes in text: vfp.dbf keeps images in a text memo (IMAGE).
DECODE_ERRORS = {"php-xbase/foxpro/vfp.dbf": "c1"}


def dbfread_table(path, encoding, parser=dbfread.FieldParser, errors="strict"):
    # Records as lists of pairs: a table may repeat a field name (ruby-dbf/dbase_03.dbf).
    return dbfread.DBF(str(path), encoding=encoding, load=True, ignore_missing_memofile=True,
                       recfactory=list, parserclass=parser, char_decode_errors=errors)


def names_agree(engine, ref, encoding):
    """Field names: equal, or the same bytes (the engine keeps a name's bytes as they are stored
    when they are UTF-8, dbfread decodes them with the table's code page). Names reach Python
    as text, so they are always valid UTF-8."""
    if engine == ref:
        return True
    try:
        return ref.encode(encoding or "ascii") == engine.encode("utf-8")
    except UnicodeError:
        return False


def as_datetime(text):
    return datetime.datetime.fromisoformat(text) if isinstance(text, str) else None


def reference_value(value):
    """A dbfread value in the tool's JSON form."""
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        return hexbytes(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return iso(value)
    return value


def null_bits(fields, record):
    """The Visual FoxPro null flag of every field, read from the _NullFlags bytes dbfread returns:
    in field order each V and Q field takes the next bit for its length flag, then each nullable
    field the next bit for its null flag."""
    flags = [v for (name, v), f in zip(record, fields) if f["type"] == "0"]
    if not flags:
        return [False] * len(fields)
    data, bit, out = flags[0], 0, []
    for f in fields:
        bit += f["type"] in "VQ"
        nullable = f["type"] != "0" and bool(f["flags"] & 0x02)
        out.append(nullable and bool(data[bit // 8] >> (bit % 8) & 1))
        bit += nullable
    return out


def values_agree(field, engine, ref, is_null=False):
    letter = field["type"]
    if is_null:
        return engine is None  # the null flag wins over the bytes dbfread reads
    if engine is None and letter in "CV" and ref == "":
        return True  # the data layer reads an all-blank text field as NULL, dbfread as ""
    if isinstance(engine, bool) or isinstance(ref, bool):
        return engine is ref
    if isinstance(ref, (int, float, decimal.Decimal)) and isinstance(engine, (int, decimal.Decimal)):
        return same_number(engine, ref)
    if letter in "CV" and isinstance(engine, str) and isinstance(ref, str):
        # The engine trims every trailing character up to the blank (as the runtime's TrimRight
        # does), dbfread only blanks and NULs.
        return engine == "".join(ref).rstrip("".join(map(chr, range(33))))
    if letter in "MGB" and ref is None and engine in ("", None):
        return True  # an empty memo: no block
    if letter in "M" and isinstance(engine, str) and isinstance(ref, str) and engine != ref:
        # dbfread reads a dBase IV memo's stored length without subtracting the 8-byte block
        # header, so it returns up to 8 bytes past the value; and a Visual FoxPro memo's NUL
        # padding counted in the block length ends the engine's text.
        # dbfread also ends a dBase IV memo at its first 0x1F byte.
        extra = ref[len(engine):]
        if ref.startswith(engine) and (len(extra) <= 8 or extra.strip("\0") == ""):
            return True
        return engine.startswith(ref) and engine[len(ref)] == "\x1f"
    if letter in "BG" and isinstance(engine, dict) and isinstance(ref, dict) and engine != ref:
        # The same 8 bytes past a dBase IV memo's value as for M.
        mine, theirs = bytes.fromhex(engine["hex"]), bytes.fromhex(ref["hex"])
        return theirs.startswith(mine) and len(theirs) - len(mine) <= 8
    if letter in "T@" and isinstance(engine, str) and isinstance(ref, str):
        # dbfread computes the time of day in floating point and can land 1 ms early.
        ms = datetime.timedelta(milliseconds=1)
        mine, theirs = as_datetime(engine), as_datetime(ref)
        if letter == "T":
            # Visual FoxPro keeps whole seconds: the engine rounds the stored milliseconds.
            return mine in [(t + 500 * ms).replace(microsecond=0) for t in (theirs, theirs + ms)]
        return abs(mine - theirs) <= ms
    return engine == ref


def reference_path(relpath, folder):
    """The file dbfread reads: the fixture, or the test's rewritten copy with its memo file."""
    path = FIXTURES / relpath
    if relpath not in REFERENCE_COPIES:
        return path
    copy = folder / path.name
    copy.write_bytes(REFERENCE_COPIES[relpath](path.read_bytes()))
    for memo in path.parent.glob(path.stem + ".*"):
        if memo.suffix.lower() in (".dbt", ".fpt"):
            shutil.copy(memo, folder / memo.name)
    return copy


@pytest.mark.parametrize("relpath", ALL_TABLES)
def test_fixture_reads_like_dbfread(tool, tmp_path, relpath):
    path = FIXTURES / relpath
    codepage = CODEPAGES.get(relpath)
    if relpath in MISSING_MEMO:
        refused = tool.run("dump", path, *(["--codepage", codepage] if codepage else []))
        assert refused.returncode == 1, refused.stderr
        assert re.search(MISSING_MEMO[relpath], refused.stderr), refused.stderr
        assert refused.stdout == b""
    if relpath in MISSING_INDEX:
        (tmp_path / "write").mkdir()
        copy = tmp_path / "write" / path.name
        shutil.copy(path, copy)
        refused = tool.run("append", copy, *read_options(relpath), input={"rows": [[]]})
        assert refused.returncode == 1, refused.stderr
        assert re.search(MISSING_INDEX[relpath], refused.stderr), refused.stderr
        assert copy.read_bytes() == path.read_bytes()
    result = tool.run("dump", path, *read_options(relpath))
    pattern = refused_message(relpath)
    if pattern is not None:
        assert result.returncode == 1, f"expected a refusal, got {result.returncode}"
        assert re.search(pattern, result.stderr), result.stderr
        assert result.stdout == b"", "a refused table prints no rows"
        return
    assert result.returncode == 0, result.stderr
    dump = result.json()
    encoding = f"cp{codepage}" if codepage else REFERENCE_ONLY_ENCODINGS.get(relpath)
    ref = dbfread_table(reference_path(relpath, tmp_path), encoding,
                        PARSERS.get(relpath, dbfread.FieldParser),
                        DECODE_ERRORS.get(relpath, "strict"))

    fields = dump["fields"]
    assert [(f["type"], f["length"], f["decimals"]) for f in fields] == [
        (f.type, f.length, f.decimal_count) for f in ref.fields]
    if REFERENCE_COPIES.get(relpath) is LEVEL7_LAYOUT:
        # The names as stored, up to 32 bytes: the copy cuts them to 11.
        stored = dbfbytes.read_table((FIXTURES / relpath).read_bytes()).fields
        assert [f["name"].encode() for f in fields] == [f.name for f in stored]
    else:
        for mine, theirs in zip(fields, ref.fields):
            assert names_agree(mine["name"], theirs.name, encoding), (mine["name"], theirs.name)

    pinned = PINNED.get(relpath, {})
    for name, values in pinned.items():
        k = [f["name"] for f in fields].index(name)
        expected = [pinned_value(v, FIXTURES / relpath) for v in values]
        assert [r["values"][k] for r in dump["records"]] == expected, name

    for deleted, ref_records in ((False, ref.records), (True, ref.deleted)):
        engine_records = [r["values"] for r in dump["records"] if r["deleted"] == deleted]
        assert len(engine_records) == len(ref_records), f"deleted={deleted}"
        for n, (mine, theirs) in enumerate(zip(engine_records, ref_records)):
            assert len(mine) == len(theirs)
            nulls = null_bits(fields, theirs)
            for field, value, (name, ref_value), is_null in zip(fields, mine, theirs, nulls):
                if field["name"] in pinned:
                    continue
                expected = reference_value(ref_value)
                assert values_agree(field, value, expected, is_null), (
                    f"record {n} (deleted={deleted}) field {name}: engine {value!r}, "
                    f"dbfread {expected!r}")


def test_every_table_is_covered():
    """The tables named in the case lists exist, so that a renamed fixture is not silently lost."""
    named = (set(CODEPAGES) | set(REFUSED) | set(REFERENCE_COPIES) | set(PINNED)
             | set(DECODE_ERRORS) | set(REFERENCE_ONLY_ENCODINGS) | set(MISSING_MEMO)
             | set(MISSING_INDEX))
    assert named <= set(ALL_TABLES), named - set(ALL_TABLES)


def test_mazovia_text_reads_as_written(tool):
    """ruby-dbf/mazovia.dbf names code page 620 (driver byte 0x69): its text, written out."""
    dump = tool.dump(FIXTURES / "ruby-dbf/mazovia.dbf")
    assert dump["codepage"] == 620
    assert [r["values"] for r in dump["records"]] == [
        ["2020-01-04", "English"],
        # 98 D7 88 89 E7 F5 9E: the Polish letters at 98 and 9E around characters of code page
        # 437 (U+015A U+256B U+00EA U+00EB U+03C4 U+2321 U+015B).
        ["2020-01-04", "Ś╫êëτ⌡ś"],
    ]


def test_every_mazovia_high_byte_reads_as_the_code_page_gives_it(tool, tmp_path):
    """The 128 bytes from 0x80 up in the text fields of a copy of mazovia.dbf (A1: 10 bytes, A2:
    7), nine and six to a record, each field ended by "|" so that no trimming takes a character."""
    source = (FIXTURES / "ruby-dbf/mazovia.dbf").read_bytes()
    table = dbfbytes.read_table(source)
    high = bytes(range(0x80, 0x100))
    chunks = [(high[k:k + 9], high[k + 9:k + 15]) for k in range(0, len(high), 15)]
    records = b"".join(b" " + (a + b"|").ljust(10) + (b + b"|").ljust(7) for a, b in chunks)
    head = bytearray(source[:table.header_size])
    head[4:8] = len(chunks).to_bytes(4, "little")
    path = tmp_path / "mazovia.dbf"
    path.write_bytes(bytes(head) + records + b"\x1a")

    values = [r["values"] for r in tool.dump(path)["records"]]
    expected = [[a.decode("mazovia") + "|", b.decode("mazovia") + "|"] for a, b in chunks]
    assert len(values) == len(expected)
    for n, (got, want) in enumerate(zip(values, expected)):
        assert got == want, f"record {n}: bytes {chunks[n][0].hex()} {chunks[n][1].hex()}"


def test_dbase_ii_header_is_refused_not_read(tool):
    """A dBase II table (version byte 2, another header layout) gives no rows: never garbage."""
    result = tool.run("dump", FIXTURES / "ruby-dbf/dbase_02.dbf", "--format", "dbase3")
    assert result.returncode == 1
    assert result.stdout == b""
    assert "dbase_02.dbf" in result.stderr


@pytest.mark.parametrize("args, message", [
    (["dump", "/nonexistent/folder/t.dbf"], r"t\.dbf"),
    (["dump", "x.dbf", "--format", "nosuch"], r"unknown format: nosuch"),
    (["dump", "x.dbf", "--codepage", "12345"], r"unknown code page: 12345"),
    (["frobnicate", "x.dbf"], r"unknown command"),
])
def test_tool_errors_are_clear(tool, args, message):
    result = tool.run(*args)
    assert result.returncode != 0
    assert re.search(message, result.stderr), result.stderr
    assert result.stdout == b""


@pytest.mark.parametrize("spec, message", [
    ("{", r"JSON input"),
    ('{"columns": []}', r'"columns" must be a non-empty array'),
    ('{"columns": [{"name": "A", "type": "CHAR", "length": 3}], "rows": [[{"hex": "0"}]]}',
     r"hex text of odd length"),
    ('{"columns": [{"name": "A", "type": "DATE"}], "rows": [[{"date": "2023-02-30"}]]}',
     r"bad date"),
    ('{"columns": [{"name": "A", "type": "CHAR", "length": 3}], "rows": [{"B": 1}]}',
     r"no field B"),
    ("[" * 100000, r"nested too deeply"),
])
def test_create_input_errors_are_clear(tool, tmp_path, spec, message):
    proc = subprocess.run([str(tool.path), "create", str(tmp_path / "t.dbf"), "--format", "dbase3"],
                          input=spec.encode(), capture_output=True, timeout=60)
    assert proc.returncode == 2
    assert re.search(message, proc.stderr.decode()), proc.stderr


@pytest.mark.parametrize("relpath, companion", [
    ("ruby-dbf/dbase_83.dbf", ".dbt"),
    ("dbffile/vfp9_30_memo.dbf", ".fpt"),
    ("php-xbase/dBase/dBaseVII.dbf", None),
    ("go-dbase/table/TEST.DBF", ".FPT"),
])
def test_damaged_copies_fail_cleanly(tool, tmp_path, relpath, companion):
    """Tables and memo files cut short read or fail with a message; never a crash (run the suite
    with the sanitizer build to check memory safety as well)."""
    src = FIXTURES / relpath
    data = src.read_bytes()
    header = int.from_bytes(data[8:10], "little")
    memo = src.with_suffix(companion).read_bytes() if companion else None
    cuts = sorted({0, 1, 10, 31, 32, 33, header - 1, header, header + 5, len(data) - 1})
    for cut in cuts:
        dst = tmp_path / src.name
        dst.write_bytes(data[:max(cut, 0)])
        if memo is not None:
            dst.with_suffix(companion).write_bytes(memo[:len(memo) // 2])
        result = tool.run("dump", dst)
        assert result.returncode in (0, 1), f"cut at {cut}: exit {result.returncode} {result.stderr}"
        if result.returncode == 1:
            assert result.stderr and result.stdout == b""
        else:
            result.json()
