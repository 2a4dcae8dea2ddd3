#!/usr/bin/env bash
# Fails when a file of qlbase/ reaches a header of a layer above its own,
# when a folder of qlbase/ is in no layer, when two files of qlbase/ share a
# name, or when an include of qlbase/... anywhere in the tree names no file
# at that path from the repository's root.
#
# The layers and their order are those of scripts/layers.order. What a file
# reaches is what the compiler says it includes (its -MM dependency output,
# every header on the way, however the include is spelt), not what the text
# looks like: every source and header of qlbase/ is preprocessed on its own,
# with and without the test hooks.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}
status=0

declare -A rank=()
level=0
mapfile -t lines < <(sed -e 's/#.*//' scripts/layers.order | grep -v '^[[:space:]]*$')
for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
  for layer in ${lines[i]}; do rank[$layer]=$level; done
  level=$((level + 1))
done
for dir in qlbase/*/; do
  dir=${dir%/}
  if [[ -z "${rank[${dir#qlbase/}]:-}" ]]; then
    echo "$dir: a folder of qlbase/ that scripts/layers.order does not place" >&2
    status=1
  fi
done

# file: dep dep ... one line a file, paths relative to the root.
depends() {
  local hooks=$1
  shift
  for f in "$@"; do
    # The message library's files include GMime's headers, found as the
    # build finds them; without GMime they name it as a header still to come.
    local extra=()
    if [[ $f == qlbase/mime/* ]]; then
      if [[ -n "$gmime_flags" ]]; then read -ra extra <<<"$gmime_flags"; else extra=(-MG); fi
    fi
    "$cxx" -std=c++20 -I. "${extra[@]}" -DQLBASE_BUILDING=1 -DQLBASE_TEST_HOOKS="$hooks" -MM \
      -MT "$f" -x c++ "$f" || echo "$f: COMPILER-FAILED"
  done
}
export -f depends
gmime_flags=$(pkg-config --cflags gmime-3.0 2>/dev/null || true)
export cxx gmime_flags
mapfile -t files < <(find qlbase -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
violations=$(
  for hooks in 0 1; do
    printf '%s\0' "${files[@]}" |
      xargs -0 -n 16 -P 4 bash -c 'depends "$0" "$@"' "$hooks"
  done | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | tr -s ' \t' ' ' |
  while read -r target deps; do
    file=${target%:}
    if [[ $deps == COMPILER-FAILED ]]; then
      echo "$file: the compiler could not read it"
      continue
    fi
    from=${file#qlbase/}
    from=${from%%/*}
    [[ -n "${rank[$from]:-}" ]] || continue
    for dep in $deps; do
      # "qlbase/object/../notes/note.h" is qlbase/notes/note.h.
      while [[ $dep == *'/../'* ]]; do
        next=$(sed -E 's#(^|/)[^/]+/\.\./#\1#' <<<"$dep")
        [[ $next == "$dep" ]] && break
        dep=$next
      done
      [[ $dep == qlbase/*/* ]] || continue
      to=${dep#qlbase/}
      to=${to%%/*}
      [[ -n "${rank[$to]:-}" ]] || continue
      if (( rank[$to] > rank[$from] )); then
        echo "$file: reaches $dep (itself or through its includes), but $from may not include $to, a layer above it"
      fi
    done
  done | sort -u
)
if [[ -n "$violations" ]]; then
  echo "$violations" >&2
  status=1
fi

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
