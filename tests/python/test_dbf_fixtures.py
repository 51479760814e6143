"""Every table file in tests/fixtures/ read by the engine (through dbftool) and by the independent
reader dbfread with the same code page: the structure and every value agree, or the engine refuses
the file with a clear message and no rows."""

import datetime
import decimal
import re
import subprocess

import dbfread
import pytest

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

# dbfread's encoding where the engine is left to its default.
REFERENCE_ONLY_ENCODINGS = {
    # No code page in the header and bytes that are not UTF-8: the engine reads them as 1252.
    "dbffile/dbase_83.dbf": "cp1252",
    "ruby-dbf/dbase_83.dbf": "cp1252",
}

# Files the engine refuses, with the message it must give (a regular expression).
REFUSED = {
    "ruby-dbf/dbase_02.dbf": r"^Invalid header size \(\d+\): .*dbase_02\.dbf$",  # dBase II header
    "dbase-rs/contain_none_float.dbf":
        r'^Type "F" of the field "value_f" is not allowed for a table of type dfdBaseIII',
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


def read_options(relpath):
    """The dbftool options a fixture is read with: its code page, and the option that opens a
    table without its memo file."""
    codepage = CODEPAGES.get(relpath)
    options = ["--codepage", codepage] if codepage else []
    if relpath in MISSING_MEMO:
        options.append("--ignore-metadata-errors")
    return options


# Files where the engine and dbfread are known to differ, with the reason.
KNOWN_DIFFERENCES = {
    "php-xbase/dBase/dBaseVII.dbf": "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones",
    "php-xbase/dBase/dBaseVII_double.dbf": "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones",
    "php-xbase/dBase/dBaseVII_int.dbf": "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones",
    "php-xbase/dBase/dBaseVII_ts.dbf": "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones",
    "ruby-dbf/dbase_8c.dbf": "dbfread 2.0.7 reads dBase VII's 48-byte descriptors as 32-byte ones",
    "go-dbase/table/TEST.DBF": "dbfread 2.0.7 knows no W, Q or V fields",
    "php-xbase/foxpro/vfp.dbf": "dbfread 2.0.7 knows no W, Q or V fields",
    "ruby-dbf/mazovia.dbf":
        "its records' deletion byte is NUL instead of a blank; dbfread skips such records, the "
        "engine reads them as live ones",
}


def refused_message(relpath):
    return REFUSED.get(relpath)


def dbfread_table(path, encoding):
    # Records as lists of pairs: a table may repeat a field name (ruby-dbf/dbase_03.dbf).
    return dbfread.DBF(str(path), encoding=encoding, load=True, ignore_missing_memofile=True,
                       recfactory=list)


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
    each nullable field takes the next bit, in field order (tables without V and Q fields, whose
    length bits share the same bytes)."""
    flags = [v for (name, v), f in zip(record, fields) if f["type"] == "0"]
    if not flags or any(f["type"] in "VQ" for f in fields):
        return [False] * len(fields)
    data, bit, out = flags[0], 0, []
    for f in fields:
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
    if letter in "T@" and isinstance(engine, str) and isinstance(ref, str):
        # dbfread computes the time of day in floating point and can land 1 ms early.
        return abs(as_datetime(engine) - as_datetime(ref)) <= datetime.timedelta(milliseconds=1)
    return engine == ref


def table_params():
    # strict: a difference that goes away fails the run, so that the list stays true.
    for relpath in ALL_TABLES:
        marks = []
        if relpath in KNOWN_DIFFERENCES:
            marks.append(pytest.mark.xfail(reason=KNOWN_DIFFERENCES[relpath], strict=True))
        yield pytest.param(relpath, marks=marks, id=relpath)


@pytest.mark.parametrize("relpath", table_params())
def test_fixture_reads_like_dbfread(tool, relpath):
    path = FIXTURES / relpath
    codepage = CODEPAGES.get(relpath)
    if relpath in MISSING_MEMO:
        refused = tool.run("dump", path, *(["--codepage", codepage] if codepage else []))
        assert refused.returncode == 1, refused.stderr
        assert re.search(MISSING_MEMO[relpath], refused.stderr), refused.stderr
        assert refused.stdout == b""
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
    ref = dbfread_table(path, encoding)

    fields = dump["fields"]
    assert [(f["type"], f["length"], f["decimals"]) for f in fields] == [
        (f.type, f.length, f.decimal_count) for f in ref.fields]
    for mine, theirs in zip(fields, ref.fields):
        assert names_agree(mine["name"], theirs.name, encoding), (mine["name"], theirs.name)

    for deleted, ref_records in ((False, ref.records), (True, ref.deleted)):
        engine_records = [r["values"] for r in dump["records"] if r["deleted"] == deleted]
        assert len(engine_records) == len(ref_records), f"deleted={deleted}"
        for n, (mine, theirs) in enumerate(zip(engine_records, ref_records)):
            assert len(mine) == len(theirs)
            nulls = null_bits(fields, theirs)
            for field, value, (name, ref_value), is_null in zip(fields, mine, theirs, nulls):
                expected = reference_value(ref_value)
                assert values_agree(field, value, expected, is_null), (
                    f"record {n} (deleted={deleted}) field {name}: engine {value!r}, "
                    f"dbfread {expected!r}")


def test_every_table_is_covered():
    """The tables named in the case lists exist, so that a renamed fixture is not silently lost."""
    named = (set(CODEPAGES) | set(REFUSED) | set(KNOWN_DIFFERENCES) | set(REFERENCE_ONLY_ENCODINGS)
             | set(MISSING_MEMO))
    assert named <= set(ALL_TABLES), named - set(ALL_TABLES)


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
