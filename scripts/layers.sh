#!/usr/bin/env bash
# Fails when a folder of qlbase/ includes a header of a folder above it,
# when two files of qlbase/ share a name, or when an include of qlbase/...
# anywhere in the tree names no file at that path from the repository's root. The
# arrows run downward only, from the top:
#   mime -> notes -> nick -> mail -> session -> object, pipe -> util -> objmodel -> platform -> core
# (object and pipe stand side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([core]=0 [platform]=1 [objmodel]=2 [util]=3 [pipe]=4 [object]=4
                 [session]=5 [mail]=6 [nick]=7 [notes]=8 [mime]=10)
status=0
while IFS=: read -r file line include; do
  from=${file#qlbase/}
  from=${from%%/*}
  to=$(sed -E 's|.*"qlbase/([a-z]+)/.*|\1|' <<<"$include")
  [[ -n "${rank[$from]:-}" && -n "${rank[$to]:-}" ]] || continue
  if (( rank[$to] > rank[$from] )); then
    echo "$file:$line: $from includes $to, a layer above it" >&2
    status=1
  fi
done < <(grep -rn '#include "qlbase/' qlbase --include='*.h' --include='*.cpp')
dupes=$(find qlbase -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%f\n' | sort | uniq -d)
if [[ -n "$dupes" ]]; then
  echo "file names used twice in qlbase/: $dupes" >&2
  status=1
fi
while IFS= read -r hit; do
  path=$(sed -E 's|^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](qlbase/[^">]+)[">].*|\1|' <<<"$hit")
  if [[ ! -f "$path" ]]; then
    echo "${hit%%:*}: includes \"$path\", which is no file of the tree" >&2
    status=1
  fi
done < <(git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]qlbase/' -- '*.h' '*.cpp' '*.cc' || true)
exit $status
