#!/usr/bin/env python3
"""Lists the live records of a DBF table as an independent reader sees them, for the C++ tests
that check the files travo writes against a second implementation.

    dbf_rows.py READER FILE        READER: dbfread or dbf, or dbfread-nomemo (dbfread leaving
                                   memo fields null, for memo files it cannot read)
    dbf_rows.py fields FILE        the fields as dbfread describes them:
                                   NAME<tab>TYPE<tab>LENGTH<tab>DECIMALS, one line each

One line per live record, in file order: the record number (1-based, deleted records counted),
then one tab-separated cell per field that is not a system field:
  N          null, or text that is empty once trailing blanks are cut
  s:HEX      text (trailing blanks cut), its UTF-8 bytes in hex
  n:TEXT     a number in plain decimal form without trailing zeros
  d:ISO      a date
  b:1, b:0   a logical value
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
    return [[v for name, v in r if name != "_NullFlags"] for r in table.records]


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
        return rows
    finally:
        table.close()


def fields(path):
    import dbfread
    table = dbfread.DBF(path, load=False, encoding="cp1252")
    for f in table.fields:
        if f.name != "_NullFlags":
            print(f"{f.name}\t{f.type}\t{f.length}\t{f.decimal_count}")


def main():
    reader, path = sys.argv[1], sys.argv[2]
    if reader == "fields":
        try:
            fields(path)
        except ImportError as e:
            print(e, file=sys.stderr)
            return 2
        return 0
    try:
        read = {"dbfread": rows_dbfread, "dbf": rows_dbf,
                "dbfread-nomemo": lambda p: rows_dbfread(p, memo=False)}[reader]
        rows = read(path)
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
