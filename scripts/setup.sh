#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test travo, and makes the project's Python
# environment (.venv/) with the test tools declared in pyproject.toml. Safe to run again.
# Prints the path of the environment's python on its last line of standard output.
# `--build-only`: only what building and installing travo needs (no test tools), for the
# demonstration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_only=0
[ "${1:-}" = "--build-only" ] && build_only=1

# Build tools and libraries; clang builds the libFuzzer targets; libdbd-xbase-perl is the
# independent reader of index tags the tests compare with, and the openssl command the sealed
# values are checked against; python3-venv and python3-dev let
# Debian's python make the environment and build the module.
debian_packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libicu-dev libssl-dev python3
                 python3-venv python3-dev)
((build_only)) || debian_packages+=(clang libgtest-dev libdbd-xbase-perl openssl)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}" >&2
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: installing them needs root, and sudo is not available; install them as root" >&2
      echo "setup: (apt-get install ${missing[*]}) and run this command again" >&2
      exit 1
    fi
  fi
  "${as_root[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The first python3 of 3.11 or newer: $PYTHON if set, else the first on PATH.
find_python() {
  local candidate
  for candidate in ${PYTHON:-} python3 python3.13 python3.12 python3.11; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}
python=$(find_python) || { echo "setup: no python3 of version 3.11 or newer found" >&2; exit 1; }

venv="$root/.venv"
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
  echo "setup: creating the Python environment $venv with $python" >&2
  rm -rf "$venv"
  "$python" -m venv "$venv" >&2
fi

if ((build_only)); then
  echo "$venv/bin/python"
  exit 0
fi

# The test tools are the project's optional "test" dependencies.
mapfile -t wanted < <("$venv/bin/python" - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
EOF
)
((${#wanted[@]})) || { echo "setup: pyproject.toml declares no test dependencies" >&2; exit 1; }
# pip leaves requirements that are already satisfied alone without asking the index.
"$venv/bin/python" -m pip install -q --disable-pip-version-check "${wanted[@]}" >&2
echo "$venv/bin/python"
