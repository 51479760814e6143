#!/usr/bin/env python3
"""Lists the live records of a DBF table as an independent reader sees them, for the C++ tests
that check the files travo writes against a second implementation.

    dbf_rows.py READER FILE        READER: dbfread or dbf, or dbfread-nomemo (dbfread leaving
                                   memo fields null, for memo files it cannot read)
    dbf_rows.py fields FILE        the fields as dbfread describes them:
                                   NAME<tab>TYPE<tab>LENGTH<tab>DECIMALS, one line each
    dbf_rows.py table READER FILE [SKIPPED_FIELD ...]
                                   the records in the text form of the tests that read
                                   travo's values through SQL (below)

One line per live record, in file order: the record number (1-based, deleted records counted),
then one tab-separated cell per field that is not a system field:
  N          null, or text that is empty once trailing blanks are cut
  s:HEX      text (trailing blanks cut), its UTF-8 bytes in hex
  n:TEXT     a number in plain decimal form without trailing zeros
  d:ISO      a date
  b:1, b:0   a logical value

The table form: a first line of the field names (upper case, '|' between them); then one line per
live record: NULL and empty text as <null>, text without trailing blanks (line ends, NUL, '|' and
the backslash escaped with a backslash), logicals 1/0, whole numbers without a fraction, other
numbers with ten significant digits, dates yyyy-mm-dd, bytes in hex.

Exit status 2 when the reader is not installed, 1 when the file cannot be read.
"""

import datetime
import decimal
import struct
import sys


def cell(value):
    if value is None:
        return "N"
    if isinstance(value, bool):
        return "b:1" if value else "b:0"
    if isinstance(value, (int, float, decimal.Decimal)):
        text = format(decimal.Decimal(str(value)).normalize(), "f")
        return "n:" + ("0" if text in ("-0", "0") else text)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return "d:" + value.isoformat()[:10]
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("cp1252")
    if isinstance(value, str):
        text = value.rstrip(" ")
        return "s:" + text.encode("utf-8").hex() if text else "N"
    raise TypeError(f"unexpected value {value!r}")


def table_cell(value):
    if value is None:
        return "<null>"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (float, decimal.Decimal)):
        number = float(value)
        if number == int(number) and abs(number) < 1e15:
            return str(int(number))
        return format(number, ".10g")
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    text = str(value).rstrip(" ")
    if not text:
        return "<null>"
    # One record per line: line ends, NUL bytes, the separator and the escape are escaped.
    for raw, escaped in (("\\", "\\\\"), ("\n", "\\n"), ("\r", "\\r"), ("\0", "\\0"),
                         ("|", "\\|")):
        text = text.replace(raw, escaped)
    return text


def live_positions(path):
    """Record numbers of the live records, from the header and the deletion flags alone."""
    with open(path, "rb") as f:
        data = f.read()
    count, header, size = struct.unpack_from("<IHH", data, 4)
    return [n + 1 for n in range(count)
            if header + n * size < len(data) and data[header + n * size] != 0x2A]


def rows_dbfread(path, memo=True):
    import dbfread

    class NoMemo(dbfread.FieldParser):
        def parseM(self, field, data):
            return None

    table = dbfread.DBF(path, load=True, recfactory=list, encoding="cp1252",
                        parserclass=dbfread.FieldParser if memo else NoMemo)
    # Visual FoxPro's hidden null-flags field is no column of the table.
    hidden = {f.name for f in table.fields if f.type == "0"} | {"_NullFlags"}
    names = [f.name for f in table.fields if f.name not in hidden]
    return names, [[v for name, v in r if name not in hidden] for r in table.records]


def rows_dbf(path):
    import dbf
    table = dbf.Table(path, codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        rows = []
        for record in table:
            if dbf.is_deleted(record):
                continue
            row = []
            for v in record:
                if v is None or v is dbf.Null or v is dbf.Unknown:
                    row.append(None)
                elif isinstance(v, dbf.Date):
                    row.append(v._date if v else None)
                elif isinstance(v, dbf.Logical):
                    row.append(bool(v))
                else:
                    row.append(v)
            rows.append(row)
        return list(table.field_names), rows
    finally:
        table.close()


def fields(path):
    import dbfread
    table = dbfread.DBF(path, load=False, encoding="cp1252")
    for f in table.fields:
        if f.name != "_NullFlags":
            print(f"{f.name}\t{f.type}\t{f.length}\t{f.decimal_count}")


def print_table(read, path, skipped):
    names, rows = read(path)
    kept = [i for i, n in enumerate(names) if n.upper() not in skipped]
    print("|".join(names[i].upper() for i in kept))
    for row in rows:
        print("|".join(table_cell(row[i]) for i in kept))


def main():
    table_form = sys.argv[1] == "table"
    args = sys.argv[2:] if table_form else sys.argv[1:]
    reader, path = args[0], args[1]
    if reader == "fields":
        try:
            fields(path)
        except ImportError as e:
            print(e, file=sys.stderr)
            return 2
        return 0
    read = {"dbfread": rows_dbfread, "dbf": rows_dbf,
            "dbfread-nomemo": lambda p: rows_dbfread(p, memo=False)}[reader]
    if table_form:
        try:
            print_table(read, path, {s.upper() for s in args[2:]})
        except ImportError as e:
            print(e, file=sys.stderr)
            return 2
        return 0
    try:
        rows = read(path)[1]
    except ImportError as e:
        print(e, file=sys.stderr)
        return 2
    except Exception as e:  # the reader's own failure is the test's finding
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    positions = live_positions(path)
    if len(positions) != len(rows):
        print(f"{len(rows)} rows read, {len(positions)} live records in the file", file=sys.stderr)
        return 1
    for recno, row in zip(positions, rows):
        print("\t".join([str(recno)] + [cell(v) for v in row]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
