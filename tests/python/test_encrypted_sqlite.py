"""Encrypted SQLite databases reached from Python: ATTACH … KEY and PRAGMA rekey through a travo
cursor, beside the folder's DBF tables."""

import sqlite3

import pytest

import travo


@pytest.fixture
def plain_db(tmp_path):
    path = tmp_path / "side.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE secrets (id INTEGER PRIMARY KEY, word TEXT)")
    db.executemany("INSERT INTO secrets (word) VALUES (?)", [("alpha",), ("bravo",), ("charlie",)])
    db.commit()
    db.close()
    return path


def words(cur, schema):
    cur.execute(f"SELECT word FROM {schema}.secrets ORDER BY id")
    return [r[0] for r in cur.fetchall()]


def test_rekey_attach_with_key_and_refusals(tmp_path, plain_db):
    folder = tmp_path / "tables"
    folder.mkdir()
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    # A key given with ATTACH takes the main database's algorithm; a plain database being
    # enciphered by a rekey takes its own.
    cur.execute("PRAGMA encryption = AES256")
    cur.execute(f"ATTACH '{plain_db}' AS side")
    cur.execute("PRAGMA side.encryption = AES256")
    cur.execute("PRAGMA side.rekey = 'open sesame'")
    assert words(cur, "side") == ["alpha", "bravo", "charlie"]
    cur.execute("DETACH side")

    # The file holds no plaintext any more, and a plain SQLite cannot read it.
    assert b"charlie" not in plain_db.read_bytes()
    with pytest.raises(sqlite3.DatabaseError):
        sqlite3.connect(plain_db).execute("SELECT * FROM secrets").fetchall()

    # With the key it reads; without it or with a wrong key SQLite refuses.
    cur.execute(f"ATTACH '{plain_db}' AS side KEY 'open sesame'")
    assert words(cur, "side") == ["alpha", "bravo", "charlie"]
    cur.execute("INSERT INTO side.secrets (word) VALUES (:w)", {"w": "delta"})
    cur.execute("DETACH side")
    for attach in (f"ATTACH '{plain_db}' AS side", f"ATTACH '{plain_db}' AS side KEY 'wrong'"):
        with pytest.raises(travo.OperationalError):
            cur.execute(attach)
            words(cur, "side")
        try:
            cur.execute("DETACH side")
        except travo.OperationalError:
            pass

    # Rekeyed back to '' it is a plain database again.
    cur.execute(f"ATTACH '{plain_db}' AS side KEY 'open sesame'")
    cur.execute("PRAGMA side.rekey = ''")
    cur.execute("DETACH side")
    conn.close()
    rows = sqlite3.connect(plain_db).execute("SELECT word FROM secrets ORDER BY id").fetchall()
    assert [r[0] for r in rows] == ["alpha", "bravo", "charlie", "delta"]


def test_a_bound_key_and_a_join_with_a_dbf_table(tmp_path, plain_db):
    folder = tmp_path / "tables"
    folder.mkdir()
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE ids (id INTEGER)")
    cur.executemany("INSERT INTO ids VALUES (:1)", [(1,), (3,)])
    cur.execute("PRAGMA encryption = Blowfish")
    cur.execute(f"ATTACH '{plain_db}' AS side")
    cur.execute("PRAGMA side.encryption = Blowfish")
    cur.execute("PRAGMA side.rekey = 'k1'")
    cur.execute("DETACH side")
    cur.execute("ATTACH :path AS side KEY :key", {"path": str(plain_db), "key": "k1"})
    cur.execute("SELECT s.word FROM ids JOIN side.secrets s ON s.id = ids.id ORDER BY s.id")
    assert cur.fetchall() == [("alpha",), ("charlie",)]
    conn.close()


# ATTACH of a file that does not exist creates it, as sqlite3 does; with a key it is enciphered
# from its first page, a relative name is taken from the working folder as for a file that
# exists, and only the right key opens it again.
@pytest.mark.parametrize("key", [None, "secret"])
@pytest.mark.parametrize("relative", [False, True])
def test_attach_creates_a_new_database(tmp_path, monkeypatch, key, relative):
    folder = tmp_path / "tables"
    folder.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    path = work / "new.db"
    name = "new.db" if relative else str(path)
    clause = f" KEY '{key}'" if key else ""
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    if key:
        cur.execute("PRAGMA encryption = AES256")
    cur.execute(f"ATTACH '{name}' AS s{clause}")
    cur.execute("CREATE TABLE s.secrets (id INTEGER PRIMARY KEY, word TEXT)")
    cur.executemany("INSERT INTO s.secrets (word) VALUES (:1)", [("alpha",), ("bravo",)])
    cur.execute("DETACH s")
    assert path.exists()
    assert sorted(p.name for p in work.iterdir()) == ["new.db"]
    assert list(folder.iterdir()) == []
    cur.execute(f"ATTACH '{name}' AS s{clause}")
    assert words(cur, "s") == ["alpha", "bravo"]
    cur.execute("DETACH s")
    data = path.read_bytes()
    if key:
        # Only the 100 bytes of the database header stay plain: the schema and the rows are
        # enciphered, and a plain SQLite cannot read them.
        assert b"bravo" not in data and b"CREATE TABLE" not in data
        with pytest.raises(sqlite3.DatabaseError):
            sqlite3.connect(path).execute("SELECT * FROM secrets").fetchall()
        with pytest.raises(travo.OperationalError):
            cur.execute(f"ATTACH '{name}' AS s KEY 'wrong'")
            words(cur, "s")
    else:
        assert data.startswith(b"SQLite format 3\0")
        rows = sqlite3.connect(path).execute("SELECT word FROM secrets ORDER BY id").fetchall()
        assert rows == [("alpha",), ("bravo",)]
    conn.close()
