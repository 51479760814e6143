"""The demonstration (examples/demo.py) runs with the module under test, also again on the folder
an earlier run left its tables in."""

import os
import subprocess
import sys

from conftest import ROOT, build_dir


def test_the_demonstration_runs_twice_on_one_folder(tmp_path):
    env = dict(os.environ)
    if os.environ.get("TRAVO_TEST_INSTALLED") != "1":
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build_dir()),
                                                          env.get("PYTHONPATH")]))
    outputs = []
    for _ in range(2):
        proc = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), str(tmp_path)],
                              capture_output=True, text=True, env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert "Traceback" not in proc.stderr
        outputs.append(proc.stdout)
    assert outputs[0] == outputs[1]
