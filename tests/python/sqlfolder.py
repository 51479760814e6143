"""Helpers of the tests that use the module on folders of real table files: tables written by the
independent writer dbf (or copied from tests/fixtures) into a temporary folder, and the folder's
bytes to compare before and after."""

import contextlib
import datetime
import decimal
import fcntl
import os
import shutil
import struct

import dbf

from conftest import FIXTURES

D = decimal.Decimal

# Tables written by dbf: (dbf type, spec, rows). Every kind of field the variant has, a row with
# blank values and a memo where the variant has one.
TABLES = {
    "db3": ("NAME C(20); QTY N(5,0); PRICE N(8,2); BORN D; OK L; NOTES M",
            [("Alpha", 1, D("2.50"), datetime.date(2024, 2, 29), True, "first memo"),
             ("Beta", -42, D("-0.01"), None, False, ""),
             ("Gamma Ü", 99999, D("12345.67"), datetime.date(1900, 1, 1), None, "x" * 700)]),
    "fp": ("NAME C(20); QTY N(5,0); PRICE F(10,3); BORN D; OK L; NOTES M",
           [("Alpha", 1, 2.5, datetime.date(2024, 2, 29), True, "first memo"),
            ("Beta", -42, -0.125, None, False, ""),
            ("Gamma é", 7, 1234.5, datetime.date(1999, 12, 31), None, "y" * 200)]),
    "vfp": ("NAME C(20) NULL; QTY I; PRICE Y; BORN D NULL; AT T; OK L NULL; RATE B; NOTES M NULL",
            [("Alpha", 1, D("2.5"), datetime.date(2024, 2, 29),
              datetime.datetime(2024, 2, 29, 13, 14, 15), True, 0.5, "first memo"),
             (None, -7, D("-0.0001"), None, None, None, -1.25, None),
             ("Gamma", -2147483647, D("922337203685477.5807"), datetime.date(1, 1, 1),
              datetime.datetime(1999, 12, 31, 23, 59, 59), False, 1e300, "z" * 300)]),
}


def write_table(folder, name, kind, spec, rows, codepage="cp1252"):
    path = folder / f"{name}.dbf"
    table = dbf.Table(str(path), spec, dbf_type=kind, codepage=codepage)
    table.open(dbf.READ_WRITE)
    try:
        for row in rows:
            table.append(row)
    finally:
        table.close()
    return path


def standard_table(folder, kind, name=None):
    spec, rows = TABLES[kind]
    return write_table(folder, name or kind, kind, spec, rows)


def copy_fixture(folder, relpath, name=None):
    """A fixture table and its companion files (memo, index) in folder."""
    src = FIXTURES / relpath
    stem = name or src.stem
    dst = folder / (stem + src.suffix)
    shutil.copy(src, dst)
    for sibling in src.parent.iterdir():
        if sibling.stem == src.stem and sibling != src:
            shutil.copy(sibling, folder / (stem + sibling.suffix))
    return dst


def folder_bytes(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def table_bytes(folder):
    """folder_bytes without the journals an open transaction keeps beside its tables."""
    return {k: v for k, v in folder_bytes(folder).items() if not k.endswith("-journal")}


def dbf_records(path):
    table = dbf.Table(str(path), codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        return [[None if isinstance(v, type(dbf.Null)) else v for v in record]
                for record in table if not dbf.is_deleted(record)]
    finally:
        table.close()


# A value travo reads back as sqlite3 holds it when it is given that value: the model of the
# differential tests.
def model_value(v):
    if isinstance(v, datetime.datetime):
        return v.isoformat(" ")
    if isinstance(v, datetime.date):
        return v.isoformat()
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, decimal.Decimal):
        return float(v)
    return v


def assert_writes_as_model(conn, model, writes, check):
    """Runs each statement on the travo connection (autocommit off) and on the sqlite3 model,
    compares the rows `check` reads back, and rolls both back."""
    conn.autocommit = False
    model.isolation_level = None
    cur = conn.cursor()
    for sql in writes:
        model.execute("BEGIN")
        cur.execute(sql)
        model.execute(sql)
        got = [tuple(model_value(v) for v in r) for r in cur.execute(check).fetchall()]
        assert got == model.execute(check).fetchall(), sql
        conn.rollback()
        model.execute("ROLLBACK")


@contextlib.contextmanager
def held_open_elsewhere(path):
    """The file open for reading by another program, as travo's share modes mark it (a table a
    reader has open, a journal its dying writer still holds): a read lock on the access-read byte
    of the lock area (open file description locks)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        lock = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0x7FFFFFFFFFFFFF00, 1, 0)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
        yield
    finally:
        os.close(fd)
