"""The module as `pip install .` installs it: imported from the environment's site-packages (run
with TRAVO_TEST_INSTALLED=1, as scripts/test.sh does after installing), it runs the README's
demonstration and reads what it wrote."""

import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

import travo

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.environ.get("TRAVO_TEST_INSTALLED") != "1",
                                reason="tests the installed module (TRAVO_TEST_INSTALLED=1)")


def test_the_installed_module_is_imported():
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    assert pathlib.Path(travo.__file__).resolve().parent == site


def test_the_demonstration_runs_and_its_tables_read_back(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), str(tmp_path)],
                          capture_output=True, text=True, cwd="/", timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "total inside the transaction: 1250.0" in out
    assert "total after rollback:         975.0" in out
    assert "Chloé Durand | Paris | 105 | order 5" in out
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["customers.dbf", "customers.dbt", "orders.cdx", "orders.dbf", "orders.fpt"]

    import dbfread
    customers = list(dbfread.DBF(str(tmp_path / "customers.dbf"), encoding="cp1252"))
    assert [(r["id"], r["city"]) for r in customers] == [(1, "London"), (2, "Köln"), (3, "Paris")]
    orders = list(dbfread.DBF(str(tmp_path / "orders.dbf")))
    assert [r["ORDER_NO"] for r in orders] == list(range(103, 112))

    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*), SUM(amount) FROM orders WHERE customer = :c", {"c": 1})
    assert cur.fetchone() == (3, 262.5)
    conn.close()
