"""The DB-API exception classes and how entry points raise them."""

import pytest

import travo

HIERARCHY = [
    ("Warning", Exception),
    ("Error", Exception),
    ("InterfaceError", "Error"),
    ("DatabaseError", "Error"),
    ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"),
    ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"),
    ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
]


@pytest.mark.parametrize("name,base", HIERARCHY)
def test_class_and_direct_base(name, base):
    cls = getattr(travo, name)
    expected = base if isinstance(base, type) else getattr(travo, base)
    assert cls.__bases__ == (expected,)
    assert cls.__module__ == "travo" and cls.__name__ == name
    assert repr(cls) == f"<class 'travo.{name}'>"
    assert cls.__doc__


def test_subclass_relations():
    assert issubclass(travo.OperationalError, travo.DatabaseError)
    assert issubclass(travo.DatabaseError, travo.Error)
    assert not issubclass(travo.Warning, travo.Error)
    assert not issubclass(travo.InterfaceError, travo.DatabaseError)
    for name, _ in HIERARCHY:
        assert issubclass(getattr(travo, name), Exception)


def test_connect_argument_errors_are_programming_errors():
    with pytest.raises(travo.ProgrammingError, match="^no arguments specified$"):
        travo.connect()
    with pytest.raises(travo.ProgrammingError, match="^incorrect number of arguments$"):
        travo.connect("Database=/a", "Database=/b")


def test_connect_text_must_be_a_str():
    with pytest.raises(TypeError):
        travo.connect(5)
    with pytest.raises(ValueError):
        travo.connect("Database=/a\x00b")


@pytest.mark.parametrize("args,kwargs", [
    (("Database=/nonexistent/travo-folder",), {}),
    ((), {"Database": "/nonexistent/travo-folder"}),
    (("Database=/nonexistent/travo-folder",), {"Autocommit": False}),
])
def test_connect_to_a_missing_folder_is_an_operational_error(args, kwargs):
    with pytest.raises(travo.OperationalError) as info:
        travo.connect(*args, **kwargs)
    assert str(info.value) == '"/nonexistent/travo-folder" is not a valid path'
    assert isinstance(info.value, travo.DatabaseError)


def test_exceptions_carry_messages_as_str():
    error = travo.OperationalError("boom")
    assert str(error) == "boom"
    with pytest.raises(travo.Error):
        raise travo.IntegrityError("x")
