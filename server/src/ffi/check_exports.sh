#!/usr/bin/env bash
# Usage: check_exports.sh <libvelk_core.so> <velk-core> <velk_core.h>
# The library's defined dynamic symbols are exactly the functions its header declares, and the
# program neither defines nor calls any of them.
set -euo pipefail
library=$1 program=$2 header=$3

declared=$(grep -oE '\bvelk_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sed 's/@.*//' | sort -u)
in_program=$(nm -D "$program" | awk '{ print $NF }' | sed 's/@.*//' |
  grep -E '^velk_' || true)

status=0
if [[ $(wc -l <<<"$declared") -ne 12 ]]; then
  echo "the header declares $(wc -l <<<"$declared") functions, expected 12:" $declared
  status=1
fi
if [[ "$exported" != "$declared" ]]; then
  echo "the library exports other symbols than the header declares:"
  diff <(echo "$declared") <(echo "$exported") || true
  status=1
fi
if [[ -n "$in_program" ]]; then
  echo "velk-core exports or calls:" $in_program
  status=1
fi
exit $status
