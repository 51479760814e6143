"""The expected structure and values the fixtures carry (the *_summary.txt and *_record_N.yml
files written with ruby-dbf) agree with the engine's reading through dbftool."""

import re

import pytest
import yaml

from conftest import FIXTURES, same_number
from test_dbf_fixtures import REFUSED, read_options

SUMMARIES = sorted(str(p.relative_to(FIXTURES)) for p in FIXTURES.rglob("*_summary.txt"))
RECORDS = sorted(str(p.relative_to(FIXTURES)) for p in FIXTURES.rglob("*_record_*.yml"))



def parse_summary(text):
    info = {"fields": []}
    in_fields = False
    for line in text.splitlines():
        if line.startswith("---"):
            in_fields = True
            continue
        if in_fields:
            parts = line.split()
            if len(parts) == 4:
                info["fields"].append((parts[0], parts[1], int(parts[2]), int(parts[3])))
            continue
        key, sep, value = line.partition(":")
        if sep:
            info[key.strip()] = value.strip()
    return info


def dump_options(relpath):
    return read_options(relpath)


@pytest.mark.parametrize("summary", SUMMARIES)
def test_summary_matches(tool, summary):
    info = parse_summary((FIXTURES / summary).read_text(encoding="utf-8"))
    relpath = str((FIXTURES / summary).parent.relative_to(FIXTURES) / info["Database"])
    result = tool.run("dump", FIXTURES / relpath, *dump_options(relpath))
    if relpath in REFUSED:
        # ruby-dbf reads dBase II; the engine does not, and says so instead of reading garbage.
        assert result.returncode == 1 and re.search(REFUSED[relpath], result.stderr), result.stderr
        assert result.stdout == b""
        return
    assert result.returncode == 0, result.stderr
    dump = result.json()
    version = re.match(r"\((\w\w)\)", info["Type"]).group(1)
    assert dump["version"] == int(version, 16)
    assert dump["has_memo"] == (info["Memo File"] == "true")
    assert dump["record_count"] == int(info["Records"])
    assert len(dump["records"]) == int(info["Records"])
    if "Encoding" in info:
        assert dump["codepage"] == int(info["Encoding"].removeprefix("cp"))
    assert [(f["name"], f["type"], f["length"], f["decimals"]) for f in dump["fields"]] == info["fields"]


def expected_agrees(engine, expected):
    if expected is None:
        return engine in (None, "")
    if isinstance(expected, bool):
        return engine is expected
    if isinstance(expected, (int, float)):
        return not isinstance(engine, str) and same_number(engine, expected)
    return engine == expected


@pytest.mark.parametrize("record_file", RECORDS)
def test_record_matches(tool, record_file):
    match = re.match(r"(.*)_record_(\d+)\.yml$", record_file)
    relpath, index = match.group(1) + ".dbf", int(match.group(2))
    expected = yaml.safe_load((FIXTURES / record_file).read_text(encoding="utf-8"))
    dump = tool.dump(FIXTURES / relpath, *dump_options(relpath))
    values = dump["records"][index]["values"]
    assert len(values) == len(expected)
    for field, value, want in zip(dump["fields"], values, expected):
        assert expected_agrees(value, want), f"{field['name']}: engine {value!r}, expected {want!r}"
