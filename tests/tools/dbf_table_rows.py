#!/usr/bin/env python3
"""Lists the live records of a table file as one independent reader sees them, for the C++
tests to compare with travo's own reading:

    dbf_table_rows.py READER FILE [SKIPPED_FIELD ...]

READER is dbfread or dbf. The first line holds the field names (upper case, '|' between them,
Visual FoxPro's hidden null-flags field left out); then one line per live record, values in the
text form the tests give travo's values: NULL and empty text as <null>, text without trailing
blanks (line ends, NUL, '|' and the backslash escaped with a backslash), logicals 1/0, whole
numbers without a fraction, other numbers with ten significant digits, dates yyyy-mm-dd, bytes
in hex. Exit status 2 when the reader is not installed."""

import datetime
import decimal
import sys


def norm(value):
    if value is None or type(value).__name__ == "NullType":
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


def main():
    reader, path, skipped = sys.argv[1], sys.argv[2], {s.upper() for s in sys.argv[3:]}
    try:
        if reader == "dbfread":
            import dbfread
        else:
            import dbf
    except ImportError:
        print(f"{reader} is not installed", file=sys.stderr)
        return 2
    if reader == "dbfread":
        table = dbfread.DBF(path, encoding="cp1252", load=True)
        names = [f.name for f in table.fields if f.type != "0" and f.name.upper() not in skipped]
        print("|".join(n.upper() for n in names))
        for record in table.records:
            print("|".join(norm(record[n]) for n in names))
        return 0
    table = dbf.Table(path, codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        names = [n for n in table.field_names if n.upper() not in skipped]
        print("|".join(n.upper() for n in names))
        for record in table:
            if not dbf.is_deleted(record):
                print("|".join(norm(record[n]) for n in names))
    finally:
        table.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
