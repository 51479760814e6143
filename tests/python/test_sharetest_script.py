"""scripts/sharetest.py runs writers and readers sharing a folder, kills writers and prints its
summary; it exits with 1 when a change was lost or an index damaged, else with 0."""

import os
import re
import subprocess
import sys

from conftest import ROOT, build_dir

SUMMARY = re.compile(
    r"^acknowledged (\d+), lost (\d+), rolled back kept (\d+), failed rollbacks (\d+), "
    r"damaged indexes (\d+), failed opens (\d+), leftover files (\d+) "
    r"\(kills (\d+), refused (\d+), reads (\d+), other errors (\d+)\)$", re.MULTILINE)


def test_the_script_runs_and_prints_its_summary(tmp_path):
    env = dict(os.environ, TRAVO_BUILD_DIR=str(build_dir()))
    proc = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "sharetest.py"), "--seconds", "3", "--seed", "5",
         "--writers", "2", "--readers", "1", "--folder", str(tmp_path / "run")],
        capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode in (0, 1), proc.stderr
    assert proc.stdout.startswith("seed 5\n"), proc.stdout
    found = SUMMARY.search(proc.stdout)
    assert found, proc.stdout + proc.stderr
    acknowledged, *faults = (int(x) for x in found.groups()[:7])
    assert acknowledged > 0, proc.stdout
    assert proc.returncode == (1 if any(faults) else 0), proc.stdout
