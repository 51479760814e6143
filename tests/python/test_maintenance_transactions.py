"""Table maintenance and transactions. A transaction opens as in sqlite3 with autocommit off: at
the first statement that changes rows (queries and maintenance statements open none), or with
BEGIN. While one is open every maintenance statement is refused, whichever table it names, and
changes nothing: its files could not be given back by a rollback. With no transaction open the
statements run, autocommit off or on."""

import pytest

import travo
from sqlfolder import folder_bytes, standard_table

REFUSED = "cannot run inside a transaction"
ADVICE = "commit or roll back first"

# Each maintenance statement, on the table "other" the transaction has not changed.
STATEMENTS = [
    "ZAP other",
    "PACK other",
    "REINDEX other",
    "DROP TABLE other",
    "ALTER TABLE other ADD COLUMN X CHAR(1)",
    "ALTER TABLE other DROP COLUMN QTY",
    "CREATE INDEX byqty ON other (QTY)",
    "DROP INDEX byname ON other",
    "CREATE TABLE fresh (A NUMERIC(5,0))",
    "CREATE TABLE fresh AS SELECT NAME FROM t",
]

# The ways a transaction is open: the DML statements that open one with autocommit off, and
# BEGIN (with or without a change after it) with autocommit on.
OPENERS = {
    "update": (False, ["UPDATE t SET QTY = 5"]),
    "delete": (False, ["DELETE FROM t WHERE QTY = 1"]),
    "insert": (False, ["INSERT INTO t (NAME) VALUES ('new')"]),
    "replace": (False, ["REPLACE INTO t (NAME) VALUES ('new')"]),
    "insert after comment": (False, ["/* c */ -- d\n insert INTO t (NAME) VALUES ('new')"]),
    "update of no row": (False, ["UPDATE t SET QTY = 5 WHERE 0"]),
    "begin": (True, ["BEGIN"]),
    "begin and insert": (True, ["BEGIN", "INSERT INTO t (NAME) VALUES ('new')"]),
}


@pytest.fixture
def folder(tmp_path):
    standard_table(tmp_path, "fp", "t")
    standard_table(tmp_path, "fp", "other")
    conn = travo.connect(Database=str(tmp_path))
    conn.cursor().execute("CREATE INDEX byname ON other (NAME)")
    conn.close()
    return tmp_path


def end_transaction(conn, cur, autocommit):
    if autocommit:
        cur.execute("ROLLBACK")
    else:
        conn.rollback()


@pytest.mark.parametrize("opener", sorted(OPENERS))
def test_refused_while_a_transaction_is_open(folder, opener):
    autocommit, opening = OPENERS[opener]
    before = folder_bytes(folder)
    conn = travo.connect(Database=str(folder), DBFFormat="FoxPro2", Autocommit=autocommit)
    try:
        cur = conn.cursor()
        for sql in opening:
            cur.execute(sql)
        opened = folder_bytes(folder)
        for sql in STATEMENTS:
            with pytest.raises(travo.OperationalError) as error:
                cur.execute(sql)
            assert REFUSED in str(error.value) and ADVICE in str(error.value), (sql, error.value)
            assert folder_bytes(folder) == opened, sql
        # The transaction is still whole: its rollback gives back every file.
        end_transaction(conn, cur, autocommit)
        assert folder_bytes(folder) == before
        # With the transaction over, the statements run.
        cur.execute("ZAP other")
        cur.execute("SELECT COUNT(*) FROM other")
        assert cur.fetchall() == [(0,)]
    finally:
        conn.close()


# Statements that open no transaction with autocommit off, as in sqlite3.
NO_TRANSACTION = [
    "SELECT COUNT(*) FROM t",
    "PRAGMA user_version",
    "ATTACH ':memory:' AS side",
    "CREATE TABLE side.s (a)",
    "DETACH side",
]


# With autocommit off no transaction is open before the first change (queries and SQLite's own
# statements open none): the statements run at once and stay; a later change opens the
# transaction, and its rollback gives back that change only.
@pytest.mark.parametrize("sql", STATEMENTS)
def test_run_when_no_transaction_is_open(folder, sql):
    conn = travo.connect(Database=str(folder), DBFFormat="FoxPro2", Autocommit=False)
    try:
        cur = conn.cursor()
        for other in NO_TRANSACTION:
            cur.execute(other)
        before = folder_bytes(folder)
        cur.execute(sql)
        after = folder_bytes(folder)
        assert after != before or sql.startswith("REINDEX")  # the same index, built again
        conn.rollback()
        assert folder_bytes(folder) == after
        cur.execute("UPDATE t SET QTY = 3")
        assert folder_bytes(folder) != after
        conn.rollback()
        assert folder_bytes(folder) == after
        # The same statement, prepared and run again on the same cursor.
        cur.execute("ZAP t")
        cur.execute("ZAP t")
        conn.commit()
    finally:
        conn.close()


# The refusal is the one the statement gets on a table the transaction changed, with the same
# class: the table is named.
def test_a_changed_table_gets_the_same_refusal(folder):
    conn = travo.connect(Database=str(folder), DBFFormat="FoxPro2", Autocommit=False)
    try:
        cur = conn.cursor()
        cur.execute("UPDATE other SET QTY = 5")
        with pytest.raises(travo.OperationalError) as changed:
            cur.execute("ZAP other")
        conn.rollback()
        cur.execute("UPDATE t SET QTY = 5")
        with pytest.raises(travo.OperationalError) as unchanged:
            cur.execute("ZAP other")
        conn.rollback()
        for error in (changed, unchanged):
            message = str(error.value)
            assert message.startswith("ZAP " + REFUSED) and ADVICE in message, message
            assert "other" in message.lower(), message
    finally:
        conn.close()
