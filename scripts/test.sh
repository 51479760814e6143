#!/usr/bin/env bash
# Sets up the machine, builds travo and runs every test: C++ (CTest) and Python (pytest, from the
# project's environment .venv/).
# TRAVO_SANITIZE=1 builds and runs the C++ tests under the address and undefined sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python=$(bash scripts/setup.sh | tail -n 1)
"$python" scripts/check_layers.py
"$python" scripts/check_includes.py

build=${TRAVO_BUILD_DIR:-build}
sanitize=OFF
if [ "${TRAVO_SANITIZE:-0}" = 1 ]; then
  sanitize=ON
  build=${TRAVO_BUILD_DIR:-build-asan}
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAVO_SANITIZE=$sanitize \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
# What the comparisons with the independent readers compared, from CTest's log of every test's
# output (under CI a reader that cannot run fails its tests instead).
grep -hE '^\[ {10}\] .* compared' "$build/Testing/Temporary/LastTest.log" |
  sed 's/^\[ *\] /independent readers: /' | sort | uniq -c || true

# Python tests; pytest exits 5 when it collects nothing, which is no failure.
export TRAVO_BUILD_DIR="$root/$build"
set +e
if [ "$sanitize" = ON ]; then
  # The interpreter is no sanitized program: the address sanitizer's runtime must be loaded
  # ahead of it for the module to load, with the C++ runtime whose exceptions it intercepts, and
  # what the interpreter keeps at exit is no leak of the module's. The tools the tests run keep
  # the caller's options (conftest.py).
  cxx=${CXX:-g++}
  LD_PRELOAD="$($cxx -print-file-name=libasan.so) $($cxx -print-file-name=libstdc++.so)" \
    TRAVO_TOOL_ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
    ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    "$python" -m pytest -q tests/python
else
  "$python" -m pytest -q tests/python
fi
rc=$?
set -e
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then exit $rc; fi

# The module as users get it: `pip install .` into the environment, then the demonstration and
# the installed module's own checks, run from outside the source tree.
if [ "$sanitize" = OFF ]; then
  "$python" -m pip install --quiet "$root"
  (cd / && TRAVO_TEST_INSTALLED=1 "$python" -m pytest -q -p no:cacheprovider \
     "$root/tests/python/test_installed.py")
fi
