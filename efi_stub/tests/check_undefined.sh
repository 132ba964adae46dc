#!/usr/bin/env bash
# Proves that the EFI stub's image libraries call nothing but our own code:
# every symbol they leave undefined must be defined by a static library of
# the image build (lib/, unpack/, the other EFI stub library), by the
# start-up code's objects (the continuation the exit step hands over to) or
# by libfdt, which the image links by design. Anything else (a C library
# routine, a compiler helper that was not expected) fails the test.
#
#   check_undefined.sh ARM_BUILD_DIR LIBFDT_ARCHIVE LIB...
#   (LIB paths relative to ARM_BUILD_DIR)
set -euo pipefail
arm_dir=$1
libfdt=$2
shift 2
nm=arm-none-eabi-nm

for lib in "$@"; do
  if [ ! -f "$arm_dir/$lib" ]; then
    echo "missing $arm_dir/$lib: build the image tree first (make arm)" >&2
    exit 1
  fi
done

defined=$(mktemp)
undefined=$(mktemp)
trap 'rm -f "$defined" "$undefined"' EXIT

{
  find "$arm_dir" \( -name '*.a' -o -path '*/kestu_startup.dir/*.obj' \) -print0 |
    xargs -0 -r "$nm" --defined-only -g -P 2>/dev/null
  if [ -f "$libfdt" ]; then "$nm" --defined-only -g -P "$libfdt" 2>/dev/null; fi
} | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u >"$defined"

for lib in "$@"; do
  "$nm" -u -P "$arm_dir/$lib" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }'
done | sort -u >"$undefined"

foreign=$(comm -23 "$undefined" "$defined")
if [ -n "$foreign" ]; then
  echo "undefined symbols not provided by our own code:" >&2
  echo "$foreign" >&2
  exit 1
fi
echo "$(wc -l <"$undefined") undefined symbols, all provided by our own code or libfdt"
