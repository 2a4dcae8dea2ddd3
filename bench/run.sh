#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLBASE_BUILD_BENCH=ON \
  -DQLBASE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench
for b in build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  (cd build/bench && "../../$b" "$@")
done
