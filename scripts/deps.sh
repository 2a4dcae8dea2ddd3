#!/usr/bin/env bash
# Installs the Debian packages the build needs, when one is missing.
# Usage: scripts/deps.sh [fuzz|arm64]   (fuzz adds clang and its libFuzzer
# runtime, arm64 the cross compiler of the compile-only check)
set -euo pipefail
# libgtk-3-dev builds the log window module, xvfb gives its test a display,
# libgmime-3.0-dev the message and mailbox library.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libgtk-3-dev xvfb libgmime-3.0-dev)
if [[ "${1:-}" == fuzz ]]; then packages+=(clang libclang-rt-dev); fi
if [[ "${1:-}" == arm64 ]]; then packages+=(g++-aarch64-linux-gnu); fi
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
  echo "Missing packages: ${missing[*]}; install them as root." >&2
  exit 1
fi
