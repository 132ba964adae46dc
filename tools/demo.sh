#!/usr/bin/env bash
# Shows the image's two roads under QEMU's virt board, each with what the
# demo kernel reports about its start (one key=value line per fact) and a
# one-line verdict:
#   1. the direct boot: QEMU's loader enters the image at its first byte;
#   2. the same image under UEFI firmware (EDK2, Debian's qemu-efi-arm),
#      started as an EFI application with a command line and a ramdisk.
#
# usage: tools/demo.sh ARM_BUILD_DIR [QEMU options...]
#   With QEMU options, only the direct boot runs, on that machine, e.g.
#   tools/demo.sh build/arm -M virt,virtualization=on -cpu cortex-a15
# The kernel ends QEMU through semihosting: exit status 0 when its entry
# state, its CRC and (under UEFI) what it was handed are right.
set -euo pipefail
dir=${1:?usage: tools/demo.sh ARM_BUILD_DIR [QEMU options...]}
shift
image=$dir/kestu.img
if [ ! -f "$image" ]; then
  echo "demo: $image is not built (make arm builds it)" >&2
  exit 1
fi
only_direct=0
machine=(-M virt -cpu cortex-a15 -m 512)
if [ $# -gt 0 ]; then machine=("$@"); only_direct=1; fi

echo "demo: 1. direct boot: $image ($(stat -c %s "$image") bytes) with qemu-system-arm ${machine[*]} -kernel"
direct=0
timeout 60 qemu-system-arm "${machine[@]}" -kernel "$image" -semihosting \
  -display none -monitor none -nic none -serial stdio 2>/dev/null | tr -d '\r' || direct=$?
if [ "$direct" = 0 ]; then
  echo "demo: direct boot: the kernel started and reports pass"
else
  echo "demo: direct boot: QEMU ended with status $direct (the kernel reports fail, or never started)" >&2
fi
[ "$only_direct" = 1 ] && exit "$direct"

code=/usr/share/AAVMF/AAVMF32_CODE.fd
vars=/usr/share/AAVMF/AAVMF32_VARS.fd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$vars" "$work/vars.fd"     # a fresh variable store: no old boot order
head -c 262144 /dev/urandom >"$work/initrd.img"
append='console=ttyAMA0 root=/dev/ram0 demo=uefi'
echo
echo "demo: 2. UEFI boot: the same image under EDK2 ($code), -append \"$append\", a 256 KiB -initrd (CRC-32 $(python3 -c "import zlib,sys;print('0x%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))" "$work/initrd.img"))"
uefi=0
timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -semihosting -no-reboot \
  -display none -monitor none -nic none -serial stdio \
  -drive if=pflash,format=raw,readonly=on,file="$code" -drive if=pflash,format=raw,file="$work/vars.fd" \
  -kernel "$image" -append "$append" -initrd "$work/initrd.img" \
  </dev/null >"$work/console" 2>"$work/semihosting" || uefi=$?
# The firmware colours and positions its text: without the escape codes.
strip() { tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g; s/\x1b[()][A-Za-z0-9]//g'; }
strip "$work/console" | grep -v '^\s*$' || true
# Without a UART in its tree, the kernel reports through semihosting only.
grep -q '^demo=begin' "$work/console" || strip "$work/semihosting" | grep '=' || true
if [ "$uefi" = 0 ]; then
  echo "demo: UEFI boot: the firmware started the image, the stub handed over, the kernel reports pass"
else
  echo "demo: UEFI boot: QEMU ended with status $uefi (the kernel reports fail, or never started)" >&2
fi
[ "$direct" = 0 ] && [ "$uefi" = 0 ]
