"""scripts/check_layers.py, the build's check of the layer order, on a copy of two library sources
with one include added: a lower layer or the file's own folder passes, a layer above or beside
fails with the file, the line and both folders named."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"
SOURCES = ("dbf/DBFConsts.h", "foundation/DBFDataTypes.h")


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def tree(tmp_path):
    for source in SOURCES:
        (tmp_path / source).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / source, tmp_path / source)
    return tmp_path


def add_include(path, header):
    """Puts the include after the file's last include; returns its line number."""
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    last = max(i for i, line in enumerate(lines) if line.startswith("#include "))
    lines.insert(last + 1, f'#include "{header}"\n')
    path.write_text("".join(lines), encoding="utf-8")
    return last + 2


def test_the_copied_sources_pass(tree):
    result = run_check(tree)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("source, header, where", [
    ("dbf/DBFConsts.h", "platform/Types.h", None),
    ("dbf/DBFConsts.h", "foundation/MemData.h", None),
    ("dbf/DBFConsts.h", "dbf/DBFCodecs.h", None),
    ("foundation/DBFDataTypes.h", "platform/Variant.h", None),
    ("dbf/DBFConsts.h", "sqlite/LiteParserVirtual.h", "above"),
    ("dbf/DBFConsts.h", "virtual/CRVirtualData.h", "above"),
    ("dbf/DBFConsts.h", "typemap/CRDataTypeMap.h", "beside"),
    ("foundation/DBFDataTypes.h", "dbf/DBFConsts.h", "above"),
    ("foundation/DBFDataTypes.h", "python/Python_Module.h", "above"),
])
def test_an_added_include(tree, source, header, where):
    line = add_include(tree / source, header)
    result = run_check(tree)
    if where is None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout == ""
        return
    assert result.returncode == 1
    folder, target = source.split("/")[0], header.split("/")[0]
    assert result.stdout.splitlines() == [
        f"{source}:{line}: {folder}/ includes {header} of {target}/, a layer {where} it"]
    assert "1 include(s) break the layer order" in result.stderr
