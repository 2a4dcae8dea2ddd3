#!/usr/bin/env bash
# Fails when a shared library exports a test hook.
# Usage: scripts/nohooks.sh NM LIBRARY
set -euo pipefail
hooks=$("$1" -D --defined-only "$2" | grep -E ' (_Z[0-9]+)?([A-Za-z]*Test(Set|Inject|Fail)|ObjModelQueryLiveCount)' || true)
if [[ -n "$hooks" ]]; then
  echo "$2 exports test hooks:" >&2
  echo "$hooks" >&2
  exit 1
fi
