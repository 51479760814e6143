#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each target for a short
# bounded session over a scratch copy of its seed corpus. TRAVO_FUZZ_SECONDS sets the session length.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null

build=${TRAVO_FUZZ_BUILD_DIR:-build-clang}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRAVO_FUZZ=ON >/dev/null
# Only the libFuzzer targets (their instrumented copy of the library holds every source file):
# the tests and the module are built and run by scripts/test.sh.
targets=()
for source in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)_libfuzzer")
done
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

seconds=${TRAVO_FUZZ_SECONDS:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Failing inputs are kept here, with their base64 text in the log, so that they can be replayed.
findings="$build/fuzz-findings"
mkdir -p "$findings"
found=0
for target in "$build"/fuzz/*_libfuzzer; do
  name=$(basename "$target" _libfuzzer)
  # Seeds of fuzz_dbf_table are in corpus/table; of fuzz_crypto_sealed, in corpus/sealed.
  seeds="fuzz/corpus/${name##*_}"
  [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds for $name" >&2; exit 1; }
  mkdir -p "$scratch/$name"
  cp -r "$seeds"/. "$scratch/$name/"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$scratch/$name" 2>"$scratch/$name.log" || {
    tail -n 40 "$scratch/$name.log" >&2
    for input in "$findings/$name"-*; do
      [ -f "$input" ] || continue
      echo "fuzz: failing input $input (base64):" >&2
      base64 -w 0 "$input" >&2
      echo >&2
    done
    echo "fuzz: $name found a failing input; replay it with $target <input>" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
  found=$((found + 1))
done
((found)) || { echo "fuzz: no libFuzzer targets were built" >&2; exit 1; }
