#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the functions its header declares, and the
# library carries its soname and file version.
#   check_exports.sh LIBRARY HEADER
set -euo pipefail
lib=$1
header=$2
declared=$(grep -o 'p32[A-Za-z0-9_]*(' "$header" | tr -d '(' | sort -u)
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if [ "$declared" != "$defined" ]; then
  echo "exported symbols differ from the header (< header, > library):"
  diff <(echo "$declared") <(echo "$defined") || true
  exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libkd32.so.2" ]; then
  echo "soname is '$soname', not libkd32.so.2"
  exit 1
fi
real=$(basename "$(readlink -f "$lib")")
if [ "$real" != "libkd32.so.2.0.0.1" ]; then
  echo "library file is '$real', not libkd32.so.2.0.0.1"
  exit 1
fi
echo "$(echo "$declared" | wc -l) exports, soname $soname, file $real"
