"""The connection object: construction from a text and keyword arguments, its attributes, its
methods on open and closed connections, the cursors it closes, and pooling."""

import gc

import pytest

import travo
from sqlfolder import standard_table

CLOSED = "connection is closed"


@pytest.fixture
def folder(tmp_path):
    standard_table(tmp_path, "db3")
    return tmp_path


@pytest.fixture
def conn(folder):
    c = travo.connect(Database=str(folder))
    yield c
    try:
        c.close()
    except travo.InterfaceError:
        pass


def test_connect_builds_the_connection_text(folder):
    for args, kwargs, text in [
        ((f"Database={folder}",), {}, f"Database={folder}"),
        ((), {"Database": str(folder)}, f"Database={folder}"),
        ((f"Database={folder}",), {"Autocommit": False}, f"Database={folder};Autocommit=False"),
        ((), {"Database": str(folder), "IgnoreDataErrors": True},
         f"Database={folder};IgnoreDataErrors=True"),
    ]:
        c = travo.connect(*args, **kwargs)
        assert c.connectstring == text
        assert repr(c) == (f'<connection object at 0x{id(c):x}; connectstring="{text}", '
                           'connected=True>')
        c.close()
        assert repr(c).endswith(f'connectstring="{text}", connected=False>')


def test_a_folder_name_with_a_semicolon_is_quoted(tmp_path):
    folder = tmp_path / "a;b"
    folder.mkdir()
    standard_table(folder, "db3")
    c = travo.connect(Database=str(folder))
    assert c.connectstring == f'Database="{folder}"'
    assert c.cursor().execute("SELECT COUNT(*) FROM db3").fetchone() == (3,)
    c.close()


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, travo.ProgrammingError, "no arguments specified"),
    (("Database=/a", "Database=/b"), {}, travo.ProgrammingError, "incorrect number of arguments"),
    ((), {"Database": "/nonexistent/travo"}, travo.OperationalError,
     '"/nonexistent/travo" is not a valid path'),
    ((), {"Database": "/tmp", "NoSuchKey": 1}, travo.OperationalError,
     "Connection parameter name is unknown: NoSuchKey"),
    ((), {"Database": "/tmp", "IgnoreDataErrors": "maybe"}, travo.OperationalError, None),
])
def test_connect_failures(args, kwargs, error, message):
    with pytest.raises(error) as info:
        travo.connect(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


# A value an enumerated key does not name is refused, naming the key, the value and the values
# the key takes: a misspelt ConnectMode never connects in the default Shared mode.
@pytest.mark.parametrize("key, value, takes", [
    ("ConnectMode", "Exclusiv", "Shared, Exclusive, Unsafe"),
    ("DBFFormat", "dBaseX", "Auto, dBaseIII, dBaseIV, dBaseV, dBaseVII, FoxPro2, VisualFoxPro, "
                            "HiPerSix, Codebase, Clipper"),
    ("IndexOnReading", "Locale", "Native, Local"),
    ("IdentifierCase", "Uper", "Original, Lower, Upper"),
    ("TimeKind", "GMT", "Local, UTC"),
    ("ConnectMode", 1, "Shared, Exclusive, Unsafe"),
])
def test_unknown_values_of_enumerated_keys_are_refused(folder, key, value, takes):
    with pytest.raises(travo.OperationalError) as info:
        travo.connect(Database=str(folder), **{key: value})
    assert str(info.value) == (f"Invalid connection parameter or value: {key}={value}. "
                               f'"{value}" is not a value of {key}, which takes {takes}.')


def test_an_unknown_code_page_is_refused(folder):
    with pytest.raises(travo.OperationalError, match='"Klingon" is not a value of CodePage, '
                                                      "which takes Default, "):
        travo.connect(Database=str(folder), CodePage="Klingon")


def test_attributes_of_an_open_connection(conn):
    assert conn.autocommit is True
    assert conn.pooled is False
    assert conn.pool_id == 0
    assert isinstance(conn.id, int) and conn.id > 0
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                 "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert getattr(conn, name) is getattr(travo, name)
    with pytest.raises(AttributeError):
        conn.connectstring = "x"
    with pytest.raises(AttributeError):
        conn.pooled = True


def test_autocommit_setter(conn):
    for value in (1, 0, None, "True"):
        with pytest.raises(travo.ProgrammingError, match="^invalid param type$"):
            conn.autocommit = value
    with pytest.raises(travo.ProgrammingError, match="^invalid param type$"):
        del conn.autocommit
    conn.autocommit = False
    assert conn.autocommit is False
    conn.autocommit = True
    assert conn.autocommit is True


def test_keys_set_autocommit_and_pool_id(folder):
    c = travo.connect(f"Database={folder}", Autocommit=False, PoolId=7)
    assert c.autocommit is False and c.pool_id == 7
    c.close()


def test_every_operation_on_a_closed_connection(conn):
    conn.close()
    for call in (conn.close, conn.commit, conn.rollback, conn.cursor, conn.cleartypecast,
                 lambda: conn.addtypecast(travo.STRING, str)):
        with pytest.raises(travo.InterfaceError, match=f"^{CLOSED}$"):
            call()
    with pytest.raises(travo.InterfaceError, match=f"^{CLOSED}$"):
        conn.autocommit = True
    assert conn.autocommit is None and conn.pooled is None and conn.pool_id is None
    assert conn.id is None
    assert conn.connectstring.startswith("Database=")


def test_init_failure_leaves_an_unconnected_object(folder):
    live = travo.connect(Database=str(folder))
    cls = type(live)
    live.close()
    obj = cls.__new__(cls)
    assert repr(obj).endswith('connectstring="<unintialized>", connected=False>')
    with pytest.raises(travo.OperationalError):
        obj.__init__(Database="/nonexistent/travo")
    assert repr(obj).endswith('connectstring="Database=/nonexistent/travo", connected=False>')
    with pytest.raises(travo.InterfaceError, match=CLOSED):
        obj.cursor()
    # A second __init__ on a live connection starts over.
    obj.__init__(Database=str(folder))
    first = obj.cursor()
    obj.__init__(Database=str(folder), Autocommit=False)
    assert obj.autocommit is False
    with pytest.raises(travo.InterfaceError, match="^the cursor already closed$"):
        first.execute("SELECT 1")
    assert obj.cursor().execute("SELECT COUNT(*) FROM db3").fetchone() == (3,)
    obj.close()


def test_subclasses_of_the_connection_type(folder):
    cls = type(travo.connect(Database=str(folder)))

    class Mine(cls):
        pass

    c = Mine(Database=str(folder))
    assert isinstance(c, cls)
    assert c.cursor().execute("SELECT name FROM db3 WHERE qty = 1").fetchall() == [("Alpha",)]
    c.close()


def test_close_closes_every_cursor(conn):
    cursors = [conn.cursor() for _ in range(3)]
    cursors[0].execute("SELECT * FROM db3")
    cursors[1].close()
    conn.close()
    for cur in cursors:
        assert repr(cur).endswith("cursor state: CLOSED>")
        with pytest.raises(travo.InterfaceError, match="^the cursor already closed$"):
            cur.fetchone()
        assert cur.rowcount == -1 and cur.rownumber is None
        assert cur.connection is conn


def test_a_cursor_keeps_its_connection_alive(folder):
    cur = travo.connect(Database=str(folder)).cursor()
    gc.collect()
    assert cur.connection.autocommit is True
    assert cur.execute("SELECT COUNT(*) FROM db3").fetchone() == (3,)
    conn = cur.connection
    del cur
    gc.collect()
    conn.close()


def test_cursors_of_a_connection_share_its_tables(conn):
    a, b = conn.cursor(), conn.cursor()
    a.execute("UPDATE db3 SET qty = 5 WHERE name = 'Alpha'")
    assert b.execute("SELECT qty FROM db3 WHERE name = 'Alpha'").fetchone() == (5,)


def test_cursor_name_argument(conn):
    assert repr(conn.cursor(name="c1")).endswith("cursor state: NEW>")
    assert repr(conn.cursor(None)).endswith("cursor state: NEW>")
    with pytest.raises(TypeError):
        conn.cursor(nme="x")


def test_pooled_connections_are_reused(folder, pooling):
    first = travo.connect(Database=str(folder), PoolId=41)
    assert first.pooled is False and first.pool_id == 41
    ident = first.id
    first.cursor().execute("SELECT 1")
    first.close()
    second = travo.connect(Database=str(folder), PoolId=41)
    assert second.pooled is True and second.id == ident
    assert second.cursor().execute("SELECT COUNT(*) FROM db3").fetchone() == (3,)
    # Another connection text is another pool.
    other = travo.connect(Database=str(folder), PoolId=41, IgnoreDataErrors=True)
    assert other.pooled is False and other.id != ident
    # A connection that disables pooling never takes one.
    own = travo.connect(Database=str(folder), PoolId=41, DisablePooling=True)
    assert own.pooled is False
    for c in (second, other, own):
        c.close()


def test_a_pooled_connection_comes_back_clean(folder, pooling):
    first = travo.connect(Database=str(folder), PoolId=42, Autocommit=False)
    first.addtypecast("name", 2)
    cur = first.cursor()
    cur.execute("UPDATE db3 SET qty = 77")
    first.close()  # rolls back before the connection goes back to the pool
    second = travo.connect(Database=str(folder), PoolId=42, Autocommit=False)
    assert second.pooled is True
    rows = second.cursor().execute("SELECT name, qty FROM db3 ORDER BY qty").fetchall()
    assert rows == [("Beta", -42), ("Alpha", 1), ("Gamma Ü", 99999)]
    second.close()

