#!/bin/bash
# One program holds no function or data of code only the other links: each
# external symbol LIBRARY defines (weak ones, the instances of inline
# functions and templates, aside) must not be defined in PROGRAM. Run both
# ways: the packagers' tool holds none of the device's own code, and the
# device program none of the tool's.
# usage: link_boundary_test.sh NM LIBRARY PROGRAM
set -euo pipefail
nm=$1 library=$2 program=$3
defined() { "$nm" --defined-only --extern-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[BDRT]$/ { print $3 }' | sort -u; }
own=$(defined "$library")
[ -n "$own" ] || { echo "no symbols read from $library"; exit 1; }
defined "$program" | grep -q . || { echo "no symbols read from $program"; exit 1; }
leaked=$(comm -12 <(echo "$own") <(defined "$program") | c++filt)
if [ -n "$leaked" ]; then
  echo "$(basename "$program") holds $(basename "$library")'s own code:"
  echo "$leaked"
  exit 1
fi
