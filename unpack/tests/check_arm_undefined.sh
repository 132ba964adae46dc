#!/usr/bin/env bash
# Fails when the image's unpacking libraries (decoder, heap, halt, driver, lib/)
# leave a symbol undefined that none of them defines: a call into a C library
# or runtime we do not have. Also checks that the heap words and the CRC
# table are zero-initialised data.
set -euo pipefail
arm_dir=${1:-}
if [ -z "$arm_dir" ] || [ ! -d "$arm_dir" ]; then
  echo "no ARM build tree given (KESTU_ARM_BUILD_DIR); skipped"
  exit 77
fi
libs=("$arm_dir/unpack/libkestu_unpack.a" "$arm_dir/unpack/xz/libkestu_xz.a" "$arm_dir/lib/libkestu_lib.a"
      "$arm_dir/unpack/libkestu_unpack_driver.a")
for l in "${libs[@]}"; do
  test -f "$l" || { echo "missing $l (build the ARM tree first)"; exit 1; }
done
nm=arm-none-eabi-nm
defined=$($nm --defined-only -g "${libs[@]}" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u)
undefined=$($nm -u "${libs[@]}" 2>/dev/null | awk '$1=="U" {print $2}' | sort -u)
# The linker provides the GOT's symbol itself; the payload's bounds come from
# the payload object the image build makes.
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") |
          grep -vx -e '_GLOBAL_OFFSET_TABLE_' -e 'kernel_payload' -e 'payload_end' || true)
if [ -n "$missing" ]; then
  echo "undefined symbols not provided by our own code:"
  echo "$missing"
  exit 1
fi
status=0
for sym in heap_base heap_limit heap_next heap_live_count crc_lookup_table; do
  kind=$($nm -g "${libs[@]}" 2>/dev/null | awk -v s="$sym" '$3==s {print $2}')
  if [ "$kind" != "B" ]; then
    echo "$sym is not in zero-initialised data (nm type '$kind')"
    status=1
  fi
done
# No writable initialised data in the unpacking code.
for l in "${libs[@]:0:2}"; do
  data=$(arm-none-eabi-size -A "$l" | awk '$1 ~ /^\.data/ && $2 > 0 {print $1}')
  if [ -n "$data" ]; then
    echo "writable initialised data in $l: $data"
    status=1
  fi
done
exit $status
