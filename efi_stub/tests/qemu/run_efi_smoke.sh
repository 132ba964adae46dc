#!/usr/bin/env bash
# Boots the firmware smoke-test application under qemu-system-arm with the
# EDK2 firmware for 32-bit ARM (AAVMF32) and checks what it printed.
# The machine's processors all have LPAE; the refusal of one without it is
# covered by the unit tests against the fake firmware.
#   run_efi_smoke.sh APP.efi CPU
set -euo pipefail
app=$1
cpu=$2
code=/usr/share/AAVMF/AAVMF32_CODE.fd
vars_template=/usr/share/AAVMF/AAVMF32_VARS.fd

if [ ! -f "$app" ]; then
  echo "missing $app: build the image tree first (make arm)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/esp/EFI/BOOT"
cp "$app" "$work/esp/EFI/BOOT/BOOTARM.EFI"
cp "$vars_template" "$work/vars.fd"

timeout 120 qemu-system-arm -M virt -cpu "$cpu" -m 512 -nographic -no-reboot -net none \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive file=fat:rw:"$work/esp",format=raw,if=virtio \
  -device virtio-rng-pci -device ramfb \
  </dev/null >"$work/serial.log" 2>&1 || true
# The console writes CR LF; the firmware may colour its text.
tr -d '\r' <"$work/serial.log" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' >"$work/out.log"
grep '^smoke:\|EFI stub:' "$work/out.log" || true

fail=0
expect() {
  if ! grep -qF -- "$1" "$work/out.log"; then
    echo "expected: $1" >&2
    fail=1
  fi
}
expect "smoke: start, signature ok"
expect "smoke: loaded image 0x0"
expect "smoke: image base 0x50000000"
for p in "device path from text" rng "pci io" "graphics output" "simple file system" \
         "device path" "text output" "text input"; do
  expect "smoke: protocol $p found"
done
expect "smoke: open file 0x0"
expect "smoke: file info 0x0"
expect "smoke: file size $(stat -c %s "$app")"
expect "smoke: file starts MZ"
expect "smoke: fetch_memory_map 0x0"
expect "smoke: alloc_pages_below 0x0"
expect "smoke: pages below ceiling"
expect "smoke: reserve_kernel_region 0x0"
expect "smoke: kernel destination 2 MiB + 0x8000"
expect "EFI stub: DEBUG: image addr == 0x"
expect "EFI stub: Entering in SVC mode with MMU enabled"
expect "smoke: check_cpu_and_record_state 0x0"
expect "smoke: cpu table installed"
expect "smoke: secure boot state 2"           # no Secure Boot keys enrolled
expect "smoke: measure_buffer_to_pcr 0x80000003"  # no TPM: EFI_UNSUPPORTED
expect "smoke: device tree table found"
expect "smoke: done"
if [ "$fail" != 0 ]; then
  echo "--- serial output ---" >&2
  tail -n 60 "$work/out.log" >&2
fi
exit "$fail"
