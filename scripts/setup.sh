#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test travo. Safe to run again.
set -euo pipefail

debian_packages=(g++ cmake ninja-build pkg-config libsqlite3-dev libicu-dev libssl-dev libgtest-dev
                 libdbd-xbase-perl)
python_packages=(pytest hypothesis dbf dbfread scikit-build-core)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
need=()
for pkg in "${python_packages[@]}"; do
  "$python" -m pip show -q "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "setup: installing Python packages: ${need[*]}"
  "$python" -m pip install -q "${need[@]}"
fi
