#!/usr/bin/env bash
# Compile-only check for arm64: builds the shipped library (no tests, no
# tools) with Debian's cross compiler, warnings as errors, and makes sure it
# exports no test hook.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh arm64
cmake -S . -B build/arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
  -DQLBASE_BUILD_TESTS=OFF -DQLBASE_BUILD_TOOLS=OFF -DQLBASE_BUILD_MIME=OFF -DQLBASE_WERROR=ON >/dev/null
cmake --build build/arm64 --target qlbase
scripts/nohooks.sh aarch64-linux-gnu-nm build/arm64/qlbase/libqlbase.so
echo "arm64: library built"
