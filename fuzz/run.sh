#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for the given number of
# seconds (default 60), starting from its seed corpus in fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh fuzz
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DQLBASE_BUILD_TESTS=OFF -DQLBASE_BUILD_TOOLS=OFF -DQLBASE_BUILD_FUZZ=ON >/dev/null
cmake --build build/fuzz
mkdir -p fuzz/artifacts
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=fuzz/corpus/${name%_fuzz}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=fuzz/artifacts/ \
    "$work" "$corpus"
done
