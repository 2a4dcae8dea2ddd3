#!/usr/bin/env bash
# Installs the Debian packages a command builds with, when one is missing.
# Usage: scripts/deps.sh [run|test|bench|fuzz|arm64]
#   run    the compiler, CMake, Ninja, pkg-config and GMime: the library,
#          the message library, qltool, the modules and the examples (./run.sh)
#          (bench and fuzz build the message library too; arm64 does not)
#   test   run's, and GoogleTest, GTK 3 (the log window module) with Xvfb
#          (a display for its test) (./test.sh; the default)
#   bench  run's, and Google Benchmark (bench/run.sh)
#   fuzz   run's, and clang with its libFuzzer runtime (fuzz/run.sh)
#   arm64  run's, and the cross compiler of the compile-only check
# Everything it prints, apt's progress too, goes to standard error: the
# standard output of the commands that call it is their own.
set -euo pipefail
exec 1>&2
base=(cmake ninja-build g++)
# pkg-config with GMime builds the message and mailbox library, and with it
# qltool's import and export.
mime=(pkg-config libgmime-3.0-dev)
case "${1:-test}" in
  run) packages=("${base[@]}" "${mime[@]}") ;;
  test) packages=("${base[@]}" "${mime[@]}" libgtest-dev libgmock-dev libgtk-3-dev xvfb) ;;
  bench) packages=("${base[@]}" "${mime[@]}" libbenchmark-dev) ;;
  fuzz) packages=("${base[@]}" "${mime[@]}" clang libclang-rt-dev) ;;
  arm64) packages=("${base[@]}" g++-aarch64-linux-gnu) ;;
  *) echo "usage: scripts/deps.sh [run|test|bench|fuzz|arm64]"; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
elif command -v sudo >/dev/null; then
  sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}; install them as root."
  exit 1
fi
