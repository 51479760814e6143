"""What the multi-process scripts (killtest.py, sharetest.py) share: the module under test, the
environment of their child processes and the counters they print."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("TRAVO_BUILD_DIR") or ROOT / "build")
if any(BUILD.glob("travo*.so")):
    sys.path.insert(0, str(BUILD))


def child_env():
    """The environment of a child process: it imports the module this process imports."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD), env.get("PYTHONPATH", "")])
    return env


class Counters:
    """Named counters (FIELDS, in the order they are printed) and the first notes on what they
    counted."""
    FIELDS = ()
    MAX_NOTES = 20

    def __init__(self):
        for f in self.FIELDS:
            setattr(self, f, 0)
        self.notes = []

    def note(self, text):
        if len(self.notes) < self.MAX_NOTES:
            self.notes.append(text)

    def line(self):
        return ", ".join(f"{f.replace('_', ' ')} {getattr(self, f)}" for f in self.FIELDS)
