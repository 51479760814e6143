#!/usr/bin/env bash
# Sets up the machine, builds travo and runs every test: C++ (CTest) and Python (pytest).
# TRAVO_SANITIZE=1 builds and runs the C++ tests under the address and undefined sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=${TRAVO_BUILD_DIR:-build}
sanitize=OFF
if [ "${TRAVO_SANITIZE:-0}" = 1 ]; then
  sanitize=ON
  build=${TRAVO_BUILD_DIR:-build-asan}
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAVO_SANITIZE=$sanitize >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

# Python tests; pytest exits 5 when it collects nothing, which is no failure.
export TRAVO_BUILD_DIR="$root/$build"
if compgen -G "tests/python/test_*.py" >/dev/null; then
  set +e
  python3 -m pytest -q tests/python
  rc=$?
  set -e
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi
else
  echo "no Python tests yet"
fi
