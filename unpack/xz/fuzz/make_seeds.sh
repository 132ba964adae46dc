#!/usr/bin/env bash
# Regenerates the fuzz corpus's seeds: small streams made by the xz command,
# each behind three bytes that give the output capacity (little-endian).
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'Kestu kernel, Kestu kernel, Kestu kernel! 0123456789 Kestu kernel!\n' > "$tmp/text"
head -c 3000 /usr/lib/u-boot/qemu_arm/u-boot.bin > "$tmp/arm"
: > "$tmp/empty"
printf 'K' > "$tmp/one"
head -c 2000 /dev/zero > "$tmp/zeros"
seed() {  # name capacity file xz-options...
  local name=$1 cap=$2 file=$3
  shift 3
  { printf "\\x$(printf %02x $((cap & 255)))\\x$(printf %02x $(((cap >> 8) & 255)))\\x$(printf %02x $(((cap >> 16) & 15)))"
    xz -c -k -T1 --check=crc32 "$@" "$file"; } > "$out/$name"
}
seed empty 0 "$tmp/empty"
seed one_byte 1 "$tmp/one"
seed text_p0 67 "$tmp/text" -0
seed text_p9e 67 "$tmp/text" -9e
seed text_short_output 40 "$tmp/text" -6
seed text_check_none 67 "$tmp/text" --check=none -6
seed text_lc0_lp4_pb4 67 "$tmp/text" --lzma2=preset=6,lc=0,lp=4,pb=4,dict=4KiB
seed arm_filter 3000 "$tmp/arm" --arm --lzma2=preset=6
seed arm_filter_blocks 3000 "$tmp/arm" --arm --lzma2=preset=1 --block-size=1000
seed arm_plain 3000 "$tmp/arm" -6
seed zeros 2000 "$tmp/zeros" -6
seed zeros_blocks 2000 "$tmp/zeros" --block-size=700 -1
seed random_stored 1000 <(head -c 1000 /dev/urandom) -6
seed crc64_refused 67 "$tmp/text" --check=crc64
