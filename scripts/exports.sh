#!/usr/bin/env bash
# Fails when a shared library exports a name that no header of an include
# directory declares: each part of a dynamic symbol's qualified name (the
# class of a member, vtable or type information; the function or variable)
# must be a word of the headers' code, comments left out. Catches a platform
# function without an installed header and any standard-library
# instantiation (std::...).
# Usage: scripts/exports.sh NM LIBRARY INCLUDE_DIR
set -euo pipefail
nm=$1
lib=$2
inc=$3
declare -A declared=()
while IFS= read -r word; do
  declared[$word]=1
done < <(find "$inc" -name '*.h' -exec sed -e 's|//.*||' {} + |
         grep -ohE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
status=0
count=0
while IFS= read -r symbol; do
  count=$((count + 1))
  name=$symbol
  for prefix in 'vtable for ' 'typeinfo for ' 'typeinfo name for ' 'VTT for ' \
                'non-virtual thunk to ' 'virtual thunk to ' 'guard variable for '; do
    name=${name#"$prefix"}
  done
  name=${name%%(*}
  # Template arguments name types, not what the symbol is.
  while [[ $name == *'<'*'>'* ]]; do
    stripped=$(sed -E 's/<[^<>]*>//g' <<<"$name")
    [[ $stripped == "$name" ]] && break
    name=$stripped
  done
  bad=""
  IFS=' ' read -r -a parts <<<"${name//::/ }"
  for part in "${parts[@]}"; do
    part=${part#\~}
    [[ $part == operator* ]] && continue
    if [[ $part == std || -z "${declared[$part]:-}" ]]; then
      # A class's registration entry is declared through QL_DECLARE_NEWCLASS.
      if [[ $part == *NewClass && -n "${declared[${part%NewClass}]:-}" ]]; then continue; fi
      bad=$part
      break
    fi
  done
  if [[ -n "$bad" ]]; then
    echo "exported but declared in no installed header ($bad): $symbol" >&2
    status=1
  fi
done < <("$nm" -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]* +[A-Za-z] //')
echo "$count dynamic symbols in $(basename "$lib")"
exit $status
