#!/usr/bin/env bash
# Installs the library as it ships (no tests, no tools) into a scratch prefix
# and checks what a client or server module meets there: the interface
# headers alone, each compiling on its own; no test hook exported; the module
# start entry under its plain name; and a consumer with a util/file.h of its
# own, built once with pkg-config and once with find_package.
# Usage: install_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
unset CXXFLAGS LDFLAGS
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLBASE_BUILD_TESTS=OFF -DQLBASE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
lib=$(find "$prefix" -name 'libqlbase.so.*.*' | head -1)
[[ -n "$lib" ]] || fail "no library installed"
"$src/scripts/nohooks.sh" nm "$lib" || fail "test hooks exported"
symbols=$(nm -D --defined-only "$lib")
grep -q ' T QLBASE_SOMInitModule$' <<<"$symbols" ||
  fail "QLBASE_SOMInitModule is not exported with C linkage"

inc=$prefix/include
for internal in platform/fileio.h platform/semshm.h platform/module.h core/memtest.h \
                core/loghook.h objmodel/objtest.h; do
  [[ ! -e "$inc/qlbase/$internal" ]] || fail "internal header installed: $internal"
done
while IFS= read -r header; do
  rel=${header#"$inc"/}
  echo "#include <$rel>" | g++ -std=c++20 -fsyntax-only -I"$inc" -x c++ - ||
    fail "$rel does not compile on its own"
done < <(find "$inc/qlbase" -name '*.h' | sort)

consumer=$src/tests/install/consumer
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name qlbase.pc | head -1)")
# The library's flags come first, as a makefile would put them: our include
# directory must not shadow the consumer's util/file.h.
# shellcheck disable=SC2046
g++ -std=c++20 "$consumer/src/app/main.cpp" $(pkg-config --cflags --libs qlbase) \
  -I"$consumer/src" -o "$work/consumer-pc"
LD_LIBRARY_PATH=$(dirname "$lib") "$work/consumer-pc" >/dev/null || fail "pkg-config consumer"

cmake -S "$consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
LD_LIBRARY_PATH=$(dirname "$lib") "$work/consumer-cmake/consumer" >/dev/null ||
  fail "find_package consumer"
echo "installed interface ok"
