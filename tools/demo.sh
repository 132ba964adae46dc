#!/usr/bin/env bash
# Boots the image with the demo kernel under QEMU's virt board and shows what
# the kernel reports about its start (one key=value line per fact).
#
# usage: tools/demo.sh ARM_BUILD_DIR [QEMU options...]
#   e.g. tools/demo.sh build/arm -M virt,virtualization=on   (start in HYP mode)
# The kernel's report goes to the board's UART (shown here) and to semihosting;
# the kernel ends QEMU through semihosting: exit status 0 when its entry state
# and its CRC are right.
set -euo pipefail
dir=${1:?usage: tools/demo.sh ARM_BUILD_DIR [QEMU options...]}
shift
image=$dir/kestu.img
if [ ! -f "$image" ]; then
  echo "demo: $image is not built (make arm builds it)" >&2
  exit 1
fi
machine=(-M virt -cpu cortex-a15 -m 512)
if [ $# -gt 0 ]; then machine=("$@"); fi
echo "demo: booting $image ($(stat -c %s "$image") bytes) with qemu-system-arm ${machine[*]} -kernel"
status=0
timeout 60 qemu-system-arm "${machine[@]}" -kernel "$image" -semihosting \
  -display none -monitor none -nic none -serial stdio 2>/dev/null | tr -d '\r' || status=$?
if [ "$status" = 0 ]; then
  echo "demo: the kernel started and reports pass"
else
  echo "demo: QEMU ended with status $status (the kernel reports fail, or never started)" >&2
fi
exit "$status"
