#!/usr/bin/env bash
# Sets up the machine with what building travo needs (no test tools), installs travo into the
# project's environment (.venv/) with pip, and runs the demonstration: a Visual FoxPro and a
# dBase III table made and queried with SQL from Python. Give a folder to keep the tables: bash
# scripts/demo.sh /tmp/travo-demo (given again, the demonstration makes its tables afresh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python=$(bash scripts/setup.sh --build-only | tail -n 1)
echo "demo: building travo and installing it into $(dirname "$(dirname "$python")")" >&2
echo "demo: (pip install .: a C++ build of a few minutes, quiet until it ends)" >&2
start=$SECONDS
"$python" -m pip install --quiet --disable-pip-version-check "$root"
echo "demo: travo installed in $((SECONDS - start)) s; running examples/demo.py" >&2
# From outside the source tree, so that the installed module is the one imported.
cd /
exec "$python" "$root/examples/demo.py" "$@"
