#!/usr/bin/env bash
# Builds qltool and dumps the bundled sample stream, which the build writes
# with the library itself.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
cmake -S . -B build/run -G Ninja -DQLBASE_BUILD_TESTS=OFF >/dev/null
cmake --build build/run >&2   # progress to stderr: stdout carries only the dump
exec build/run/tools/qltool/qltool dump build/run/sample.qls
