#!/usr/bin/env bash
# Builds the library and runs every test.
#   ./test.sh          the normal build (build/test)
#   ./test.sh asan     the same tests built with AddressSanitizer and UBSan (build/asan)
#   ./test.sh tsan     the same tests built with ThreadSanitizer (build/tsan)
# Warnings are errors in every flavour.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
flavour=${1:-test}
case "$flavour" in
  test) flags=() ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug
               "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer") ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer") ;;
  *) echo "usage: ./test.sh [asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja -DQLBASE_BUILD_TESTS=ON -DQLBASE_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "build/$flavour"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
# GLib hands a block freed on one thread to another through its slice
# allocator, under a lock the sanitizers cannot see; with plain malloc they
# follow every block GLib and GMime allocate.
export G_SLICE=always-malloc
ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --no-tests=error
