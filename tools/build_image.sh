#!/usr/bin/env bash
# Builds the boot image around a raw kernel image:
#   tools/build_image.sh KERNEL OUT ARM_BUILD_DIR
# compresses KERNEL into the payload (one XZ stream: CRC-32 check, one block,
# ARM branch filter, LZMA2 with the settings that give the smallest stream),
# links the image at address 0 with the start-up code and libraries of the
# ARM build, and writes the raw image to OUT and the ELF (with symbols, for
# gdb) beside it: OUT with .img replaced by .elf, or OUT.elf.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 KERNEL OUT ARM_BUILD_DIR" >&2
  exit 2
fi
kernel=$1
out=$2
arm_dir=$3
rsp="$arm_dir/startup/image_link.rsp"

[ -f "$kernel" ] || { echo "build_image: no kernel image at $kernel" >&2; exit 1; }
[ -f "$rsp" ] || { echo "build_image: $rsp missing: build the ARM tree first (make arm)" >&2; exit 1; }
kernel_size=$(stat -c %s "$kernel")
if [ "$kernel_size" -eq 0 ] || [ "$kernel_size" -ge $((1 << 32)) ]; then
  echo "build_image: the kernel image must be 1 byte to 4 GiB - 1 long" >&2
  exit 1
fi
case "$out" in
  *.img) elf="${out%.img}.elf" ;;
  *) elf="$out.elf" ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The payload: the smallest of a few LZMA2 settings (literal context and
# position bits), each one stream with one block (-T1), in parallel.
settings=(
  "preset=9e,lc=3,lp=0,pb=2"
  "preset=9e,lc=2,lp=0,pb=2"
  "preset=9e,lc=1,lp=2,pb=2"
  "preset=9e,lc=0,lp=2,pb=2"
  "preset=9e,lc=2,lp=2,pb=2"
  "preset=9e,lc=3,lp=1,pb=2"
)
i=0
pids=()
for s in "${settings[@]}"; do
  xz --format=xz --check=crc32 -T1 --arm --lzma2="$s" --stdout "$kernel" > "$tmp/payload.$i.xz" &
  pids+=($!)
  i=$((i + 1))
done
for p in "${pids[@]}"; do wait "$p"; done
best=0
for i in "${!settings[@]}"; do
  if [ "$(stat -c %s "$tmp/payload.$i.xz")" -lt "$(stat -c %s "$tmp/payload.$best.xz")" ]; then best=$i; fi
done
mv "$tmp/payload.$best.xz" "$tmp/payload.xz"

# The payload's object: the stream, then the kernel's unpacked size as a
# little-endian word directly behind its last byte.
cat > "$tmp/payload.S" <<EOF
	.section .kestu.payload, "a", %progbits
	.globl	kernel_payload
	.type	kernel_payload, %object
kernel_payload:
	.incbin	"$tmp/payload.xz"
	.size	kernel_payload, . - kernel_payload
	.globl	payload_size_word
	.type	payload_size_word, %object
payload_size_word:
	.byte	($kernel_size) & 0xff, (($kernel_size) >> 8) & 0xff, (($kernel_size) >> 16) & 0xff, (($kernel_size) >> 24) & 0xff
	.size	payload_size_word, 4
	.globl	payload_end
payload_end:
	.section .note.GNU-stack, "", %progbits
EOF
arm-none-eabi-gcc -c -o "$tmp/payload.o" "$tmp/payload.S"

mkdir -p "$(dirname "$out")" "$(dirname "$elf")"
arm-none-eabi-gcc @"$rsp" "$tmp/payload.o" -Wl,-Map="$tmp/image.map" -o "$tmp/image.elf"
arm-none-eabi-objcopy -O binary "$tmp/image.elf" "$tmp/image.img"

# The header's end word (offset 0x2c) must be the file's size.
end_word=$(od -An -t u4 -j 44 -N 4 "$tmp/image.img" | tr -d ' ')
img_size=$(stat -c %s "$tmp/image.img")
if [ "$end_word" != "$img_size" ]; then
  echo "build_image: image is $img_size bytes but its header says $end_word" >&2
  exit 1
fi
mv "$tmp/image.elf" "$elf"
mv "$tmp/image.img" "$out"
echo "build_image: $out ($img_size bytes: payload $(stat -c %s "$tmp/payload.xz") with ${settings[$best]}, kernel $kernel_size), $elf"
