#!/usr/bin/env bash
# Sets up the machine, installs travo into the project's environment (.venv/) with pip, and runs
# the demonstration: a Visual FoxPro and a dBase III table made and queried with SQL from Python.
# Give a folder to keep the tables: bash scripts/demo.sh /tmp/travo-demo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python=$(bash scripts/setup.sh | tail -n 1)
echo "demo: installing travo into $(dirname "$(dirname "$python")") (pip install .)" >&2
"$python" -m pip install --quiet "$root"
# From outside the source tree, so that the installed module is the one imported.
cd /
exec "$python" "$root/examples/demo.py" "$@"
