"""The dbtype objects STRING, BINARY, NUMBER, DATETIME and ROWID."""

import pytest

import travo

GROUPS = ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID")

# The DBF codes of table files, and the codes cursor descriptions report for the same columns.
EXPECTED = {
    "STRING": {501: "Char", 513: "VarChar", 502: "Memo", 5001: "String", 5003: "WideString",
               5005: "Char", 5006: "WideChar", 5032: "Memo", 5033: "WideMemo"},
    "BINARY": {5028: "Bytes", 5029: "VarBytes", 5030: "ExtVarBytes", 5031: "BLOB"},
    "NUMBER": {510: "Integer", 509: "Double", 5007: "TinyInt", 5008: "Byte", 5009: "SmallInt",
               5010: "Integer", 5011: "Word", 5012: "LongWord", 5013: "Int64", 5014: "UInt64",
               5015: "Single", 5016: "Float", 5017: "Extended", 5018: "Currency",
               5019: "Numeric", 5020: "BCD", 5021: "FmtBCD"},
    "DATETIME": {504: "Date", 505: "Time", 5022: "Date", 5023: "Time", 5024: "DateTime",
                 5025: "Timestamp", 5026: "TimestampOffset"},
    "ROWID": {},
}


@pytest.mark.parametrize("name", GROUPS)
def test_group_contents(name):
    group = getattr(travo, name)
    assert group.name == name
    assert group.values == EXPECTED[name]
    assert len(group) == len(EXPECTED[name])
    assert list(group) == list(EXPECTED[name].items())
    assert str(group) == str(EXPECTED[name])
    assert type(group).__name__ == "dbtype"


def test_membership_by_code_and_by_name():
    assert 501 in travo.STRING and 5001 in travo.STRING
    assert 501 not in travo.NUMBER and 510 in travo.NUMBER
    assert "Char" in travo.STRING
    assert "char" not in travo.STRING          # names compare exactly
    assert "x" not in travo.STRING
    assert 5027 not in travo.NUMBER            # Boolean is no number


@pytest.mark.parametrize("item", [1.0, True, False, None, b"Char", (501,)])
def test_membership_refuses_other_kinds(item):
    with pytest.raises(travo.NotSupportedError, match="^incorrect argument type$"):
        item in travo.STRING


def test_groups_compare_equal_to_their_codes():
    # DB-API 2.0: a type object equals every type code of its group.
    for name, codes in EXPECTED.items():
        group = getattr(travo, name)
        for code in codes:
            assert group == code and code == group and not (group != code)
        assert group != 99999
    assert travo.STRING != travo.NUMBER
    assert (travo.STRING == "Char") is False
    assert (travo.STRING == True) is False
    assert {travo.STRING: 1}[travo.STRING] == 1


def test_item_access():
    n = len(travo.STRING)
    assert travo.STRING[0] == (501, "Char")
    assert travo.STRING[-1] == (5033, "WideMemo")
    with pytest.raises(IndexError, match="^index out of range$"):
        travo.STRING[n]
    with pytest.raises(IndexError, match="^index out of range$"):
        travo.ROWID[0]


def test_read_only_members():
    with pytest.raises(AttributeError):
        travo.STRING.name = "X"
    with pytest.raises(AttributeError):
        travo.STRING.values = {}


def test_a_new_dbtype_is_empty():
    made = type(travo.STRING)()
    assert len(made) == 0 and made.values == {} and made.name is None
    assert 501 not in made
