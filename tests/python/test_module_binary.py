"""The binary type: construction, the value attribute, comparisons and the buffer protocol."""

import array
import gc

import pytest

import travo


@pytest.mark.parametrize("value,expected", [
    (b"abc", b"abc"),
    ("abc", b"abc"),
    ("a\x00b", b"a"),                 # a str is taken up to its first NUL
    ("\u00e9\u20ac", "\u00e9\u20ac".encode("utf-8")),
    (bytearray(b"xy"), b"xy"),
    (memoryview(b"xyz")[1:], b"yz"),
    (array.array("B", [1, 2, 3]), b"\x01\x02\x03"),
    (array.array("h", [1]), array.array("h", [1]).tobytes()),
    (b"", b""),
    (bytes(range(256)) * 400, bytes(range(256)) * 400),
])
def test_value_kinds(value, expected):
    made = travo.binary(value)
    assert made.value == expected
    assert type(made.value) is bytes
    assert travo.Binary(value).value == expected


def test_copy_is_independent_of_the_source():
    source = bytearray(b"abc")
    made = travo.binary(source)
    source[0] = ord("z")
    assert made.value == b"abc"


def test_binary_from_binary():
    assert travo.binary(travo.binary(b"q")).value == b"q"


def test_argument_errors():
    with pytest.raises(BufferError, match="^incorrect argument type$"):
        travo.binary(5)
    with pytest.raises(BufferError, match="^incorrect argument type$"):
        travo.binary(None)
    with pytest.raises(travo.ProgrammingError, match="^incorrect number of arguments$"):
        travo.binary()
    with pytest.raises(travo.ProgrammingError, match="^incorrect number of arguments$"):
        travo.binary(b"a", b"b")
    with pytest.raises(travo.ProgrammingError, match="^incorrect number of arguments$"):
        travo.Binary()
    assert travo.binary(value=b"x").value == b"x"
    with pytest.raises(TypeError):
        travo.binary(other=b"x")
    # A buffer that is not contiguous cannot be exported as one: the interpreter's error stands.
    with pytest.raises(BufferError):
        travo.binary(memoryview(b"abcdef")[::2])


def test_value_assignment():
    made = travo.binary(b"a")
    made.value = "hello"
    assert made.value == b"hello"
    made.value = bytearray(b"\x00\x01")
    assert made.value == b"\x00\x01"
    with pytest.raises(BufferError, match="^incorrect argument type$"):
        made.value = 3.5
    # The old value was released first, so a refused value leaves none.
    assert made.value is None
    assert made == b"" and repr(made).endswith("; value=b''>") and str(made) == "b''"
    assert bytes(made) == b""
    with pytest.raises(TypeError, match="cannot delete the value attribute"):
        del made.value


def test_comparisons():
    assert travo.binary("abc") == b"abc"
    assert travo.binary("abc") == "abc"
    assert travo.binary(b"abc") != travo.binary(b"abd")
    assert travo.binary(b"abc") == travo.binary(b"abc")
    assert not (travo.binary(b"abc") != b"abc")
    assert travo.binary(b"ab") != b"abc"
    assert (travo.binary(b"a") == 5) is False
    assert (travo.binary(b"a") == [97]) is False   # only str, bytes and binary
    assert b"abc" == travo.binary(b"abc")
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"travo.binary(b'a') {op} travo.binary(b'b')")


def test_buffer_protocol():
    made = travo.binary(bytearray(b"xy"))
    assert bytes(made) == b"xy"
    view = memoryview(made)
    assert view.readonly is True and view.format == "B" and view.ndim == 1
    assert view.tobytes() == b"xy" and view.obj is made.value
    # A view keeps the bytes it exports alive on its own.
    del made
    gc.collect()
    assert view.tobytes() == b"xy"
    with pytest.raises(TypeError):
        memoryview(travo.binary(b"q"))[0] = 1


def test_repr_and_str():
    made = travo.binary(b"x")
    assert repr(made).startswith("<travo.binary object at ")
    assert repr(made).endswith("; value=b'x'>")
    assert str(made) == "b'x'"
    assert type(made).__name__ == "binary" and type(made) is travo.binary
    assert travo.binary.value.__doc__ == \
        "Description of the `binary.value` member is not available yet."


def test_subclass():
    class Mine(travo.binary):
        pass
    assert Mine(b"k") == travo.binary(b"k")
    assert travo.binary(b"k") == Mine(b"k")
