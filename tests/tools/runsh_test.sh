#!/usr/bin/env bash
# ./run.sh as a user runs it on a machine that lacks every package: apt's
# output and the build's go to standard error, standard output holds the
# dump of the sample and nothing else, and only what run.sh builds is
# installed. apt-get, dpkg-query, id and cmake are stand-ins on PATH; the
# stand-in build puts the real qltool and sample where run.sh looks.
# Also: each mode of scripts/deps.sh asks for its own packages only.
# Usage: runsh_test.sh SOURCE_DIR QLTOOL SAMPLE
set -euo pipefail
src=$(realpath "$1") qltool=$(realpath "$2") sample=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/run.sh" "$work/tree/"
cp "$src/scripts/deps.sh" "$work/tree/scripts/"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$work/apt.log"
echo "Reading package lists... Done"
echo "apt-get: a warning" >&2
STUB
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
echo "-- Configuring done"
if [ "\$1" = --build ]; then
  mkdir -p build/run/tools/qltool
  ln -sf "$qltool" build/run/tools/qltool/qltool
  cp "$sample" build/run/sample.qls
  echo "[1/1] Linking CXX executable tools/qltool/qltool"
fi
STUB
chmod +x "$work/bin/"*

# Heap addresses differ from run to run.
addresses() { sed -E 's/0x[0-9a-fA-F]+/0x?/g'; }
(cd "$work/tree" && PATH="$work/bin:$PATH" ./run.sh) >"$work/out" 2>"$work/err" ||
  fail "run.sh failed: $(cat "$work/err")"
"$qltool" dump "$sample" | addresses >"$work/expected"
addresses <"$work/out" | cmp -s - "$work/expected" ||
  fail "run.sh's standard output is not the dump alone: $(head -3 "$work/out")"
for text in "Reading package lists" "Installing: cmake ninja-build g++" "Linking CXX"; do
  grep -q "$text" "$work/err" || fail "'$text' did not reach standard error"
done
grep -qx "apt-get install -y -qq cmake ninja-build g++ pkg-config libgmime-3.0-dev" "$work/apt.log" ||
  fail "run.sh installed more or less than it builds with: $(cat "$work/apt.log")"

check_mode() {  # mode, then the packages beyond the compiler, CMake and Ninja
  local mode=$1
  shift
  : >"$work/apt.log"
  PATH="$work/bin:$PATH" "$work/tree/scripts/deps.sh" "$mode" >"$work/out" 2>/dev/null ||
    fail "deps.sh $mode failed"
  [[ ! -s "$work/out" ]] || fail "deps.sh $mode wrote to standard output: $(cat "$work/out")"
  local want="apt-get install -y -qq cmake ninja-build g++${*:+ $*}"
  grep -qx "$want" "$work/apt.log" || fail "deps.sh $mode: $(cat "$work/apt.log"), not: $want"
}
check_mode run pkg-config libgmime-3.0-dev
check_mode test pkg-config libgmime-3.0-dev libgtest-dev libgmock-dev libgtk-3-dev xvfb
check_mode bench pkg-config libgmime-3.0-dev libbenchmark-dev
check_mode fuzz pkg-config libgmime-3.0-dev clang libclang-rt-dev
check_mode arm64 g++-aarch64-linux-gnu
if PATH="$work/bin:$PATH" "$work/tree/scripts/deps.sh" bogus >/dev/null 2>&1; then
  fail "deps.sh took an unknown mode"
fi
echo "run.sh: standard output holds only the dump; each command installs what it builds"
