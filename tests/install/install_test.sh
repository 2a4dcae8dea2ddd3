#!/usr/bin/env bash
# Installs the library as it ships (no tests, no tools) into a scratch prefix
# and checks what a client or server module meets there: the interface
# headers alone, each compiling on its own, all of them in the umbrella
# header; no dynamic symbol that the installed headers do not declare (no test
# hook, no platform call, no standard-library instantiation); the module
# start entry under its plain name; a version file that takes only the same
# minor version below 1.0; a consumer with a util/file.h of its own, built
# once with pkg-config and once with find_package; and the installed example
# server and client talking from the prefix, with no environment to help.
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
"$src/scripts/exports.sh" nm "$lib" "$prefix/include" >/dev/null || fail "undeclared names exported"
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

umbrella=$inc/qlbase/qlbase.h
while IFS= read -r header; do
  rel=${header#"$inc"/}
  [[ $rel == qlbase/qlbase.h ]] && continue
  # The message library's headers are its own: a program that includes them
  # links libqlbase-mime as well.
  [[ $rel == qlbase/mime/* ]] && continue
  grep -qxF "#include \"$rel\"" "$umbrella" || fail "qlbase.h leaves out $rel"
done < <(find "$inc/qlbase" -name '*.h' | sort)

version_file=$(find "$prefix" -name qlbaseConfigVersion.cmake | head -1)
version=$(sed -nE 's/^set\(PACKAGE_VERSION "([0-9.]+)"\)$/\1/p' "$version_file")
IFS=. read -r major minor _ <<<"$version"
# TRUE or FALSE, as the version file answers a request for version $1.
compatible() {
  echo "include(\"$version_file\")" >"$work/version.cmake"
  echo 'message("${PACKAGE_VERSION_COMPATIBLE}")' >>"$work/version.cmake"
  cmake -DPACKAGE_FIND_VERSION="$1" -DPACKAGE_FIND_VERSION_MAJOR="${1%%.*}" \
    -DPACKAGE_FIND_VERSION_MINOR="${1#*.}" -DPACKAGE_FIND_VERSION_PATCH=0 \
    -DPACKAGE_FIND_VERSION_COUNT=2 -DCMAKE_SIZEOF_VOID_P=8 -P "$work/version.cmake" 2>&1
}
[[ $(compatible "$major.$minor") == TRUE ]] || fail "version file refuses its own version"
if (( major == 0 )); then
  [[ $(compatible "0.$((minor + 1))") != TRUE ]] || fail "version file takes 0.$((minor + 1))"
  (( minor == 0 )) || [[ $(compatible "0.$((minor - 1))") != TRUE ]] ||
    fail "version file takes 0.$((minor - 1))"
fi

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
# The installed examples from the prefix: the library found by their
# RUNPATH, the socket pipe module in the installed module directory, no
# variables set.
examples=$prefix/libexec/qlbase
[[ -x $examples/qlexserver && -x $examples/qlexclient ]] || fail "examples not in libexec/qlbase"
[[ ! -e $prefix/bin/qlexserver ]] || fail "qlexserver installed into bin/"
printf '%s\n' ":SESSION name=Server pipeclass=PIPESOCK address='$work/ql.sock' timeout=10000." \
  ":ACCESS  userid=alice password=secret." ":FOLDER  name=Inbox file='$work/inbox.qlf'." \
  >"$work/server.qlp"
printf '%s\n' ":SESSION name=Inbox pipeclass=PIPESOCK server='$work/ql.sock' userid=alice" \
  "         password=secret retrycount=100 retryinterval=100 timeout=10000." >"$work/client.qlp"
run() { env -u LD_LIBRARY_PATH -u QLBASE_MODULE_PATH timeout 60 "$@"; }
(cd "$work" && run "$examples/qlexserver" "$work/server.qlp" 1 >"$work/server.out" 2>&1) &
server=$!
client_out=$(cd / && run "$examples/qlexclient" "$work/client.qlp" 2>&1) ||
  { cat "$work/server.out" >&2; fail "installed qlexclient: $client_out"; }
wait "$server" || { cat "$work/server.out" >&2; fail "installed qlexserver"; }
[[ $client_out == "sent 0 notes, rc=0"* ]] || fail "installed qlexclient said: $client_out"
echo "installed interface ok"
