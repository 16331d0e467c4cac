#!/bin/bash
# The packagers' tool holds no function or data of the code only the device
# program links: each external symbol the device's library defines (weak
# ones, the instances of inline functions and templates, aside) must not be
# defined in the tool.
# usage: link_boundary_test.sh NM DEVICE_LIBRARY TOOL
set -euo pipefail
nm=$1 device=$2 tool=$3
defined() { "$nm" --defined-only --extern-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[BDRT]$/ { print $3 }' | sort -u; }
own=$(defined "$device")
[ -n "$own" ] || { echo "no symbols read from $device"; exit 1; }
leaked=$(comm -12 <(echo "$own") <(defined "$tool") | c++filt)
if [ -n "$leaked" ]; then
  echo "upgrade-package holds the device's own code:"
  echo "$leaked"
  exit 1
fi
