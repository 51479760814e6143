#!/usr/bin/env bash
# Builds the project with clang, the libFuzzer targets included, and runs each target for a short
# bounded session over a scratch copy of its seed corpus. TRAVO_FUZZ_SECONDS sets the session length.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null

build=${TRAVO_FUZZ_BUILD_DIR:-build-clang}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAVO_FUZZ=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

seconds=${TRAVO_FUZZ_SECONDS:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
found=0
for target in "$build"/fuzz/*_libfuzzer; do
  name=$(basename "$target" _libfuzzer)
  # fuzz_<subsystem>_<what> takes its seeds from fuzz/corpus/<what> (fuzz_dbf_memo: memo).
  what=${name#fuzz_}
  seeds="fuzz/corpus/${what#*_}"
  [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds for $name" >&2; exit 1; }
  mkdir -p "$scratch/$name"
  cp -r "$seeds"/. "$scratch/$name/"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch/$name" 2>"$scratch/$name.log" || {
    tail -n 40 "$scratch/$name.log" >&2
    echo "fuzz: $name found a failing input" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
  found=$((found + 1))
done
((found)) || { echo "fuzz: no libFuzzer targets were built" >&2; exit 1; }
