#!/usr/bin/env bash
# Fails when a folder of src/ includes a header of a folder above it, or
# when two files of src/ share a name. The
# arrows run downward only, from the top:
#   notes -> nick -> mail -> session -> object, pipe -> util -> objmodel -> platform -> core
# (object and pipe stand side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([core]=0 [platform]=1 [objmodel]=2 [util]=3 [pipe]=4 [object]=4
                 [session]=5 [mail]=6 [nick]=7 [notes]=8)
status=0
while IFS=: read -r file line include; do
  from=${file#src/}
  from=${from%%/*}
  to=$(sed -E 's|.*"qlbase/([a-z]+)/.*|\1|' <<<"$include")
  [[ -n "${rank[$from]:-}" && -n "${rank[$to]:-}" ]] || continue
  if (( rank[$to] > rank[$from] )); then
    echo "$file:$line: $from includes $to, a layer above it" >&2
    status=1
  fi
done < <(grep -rn '#include "qlbase/' src --include='*.h' --include='*.cpp')
dupes=$(find src -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%f\n' | sort | uniq -d)
if [[ -n "$dupes" ]]; then
  echo "file names used twice in src/: $dupes" >&2
  status=1
fi
exit $status
