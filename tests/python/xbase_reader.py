"""The entries of an index tag as Debian's XBase::Index reads them (tests/tools/xbase_keys.pl), a
reader independent of travo; the test that asks is skipped where perl or the module is missing."""

import shutil
import subprocess

import pytest

from conftest import ROOT


def xbase_entries(path, tag):
    """(record number, key) of every entry of the tag in index order, read by XBase::Index."""
    if shutil.which("perl") is None:
        pytest.skip("perl is not installed")
    proc = subprocess.run(["perl", str(ROOT / "tests" / "tools" / "xbase_keys.pl"), str(path), tag],
                          capture_output=True, timeout=60)
    if proc.returncode == 2:
        pytest.skip("XBase::Index is not installed")
    assert proc.returncode == 0, proc.stderr.decode()
    return [(int(r), bytes.fromhex(k)) for r, k in (line.split(" ") for line in
                                                    proc.stdout.decode().splitlines())]
