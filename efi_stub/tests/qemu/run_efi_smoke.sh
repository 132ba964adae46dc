#!/usr/bin/env bash
# Boots the firmware smoke-test application under qemu-system-arm with the
# EDK2 firmware for 32-bit ARM (AAVMF32) and checks what it printed.
# The machine's processors all have LPAE; the refusal of one without it is
# covered by the unit tests against the fake firmware.
# With "tpm", a software TPM 2.0 (swtpm) is attached and the measurement
# must reach the firmware's event log.
#   run_efi_smoke.sh APP.efi CPU [tpm]
set -euo pipefail
app=$1
cpu=$2
tpm=${3:-}
code=/usr/share/AAVMF/AAVMF32_CODE.fd
vars_template=/usr/share/AAVMF/AAVMF32_VARS.fd

if [ ! -f "$app" ]; then
  echo "missing $app: build the image tree first (make arm)" >&2
  exit 1
fi
work=$(mktemp -d)
swtpm_pid=
cleanup() {
  if [ -n "$swtpm_pid" ]; then kill "$swtpm_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
tpm_args=()
if [ "$tpm" = tpm ]; then
  mkdir -p "$work/tpm"
  swtpm socket --tpm2 --tpmstate dir="$work/tpm" --ctrl type=unixio,path="$work/tpm/sock" \
    --flags startup-clear >"$work/swtpm.log" 2>&1 &
  swtpm_pid=$!
  for _ in $(seq 50); do [ -S "$work/tpm/sock" ] && break; sleep 0.1; done
  tpm_args=(-chardev socket,id=chrtpm,path="$work/tpm/sock" -tpmdev emulator,id=tpm0,chardev=chrtpm
            -device tpm-tis-device,tpmdev=tpm0)
fi
mkdir -p "$work/esp/EFI/BOOT"
cp "$app" "$work/esp/EFI/BOOT/BOOTARM.EFI"
cp "$vars_template" "$work/vars.fd"

timeout 120 qemu-system-arm -M virt -cpu "$cpu" -m 512 -nographic -no-reboot -net none \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive file=fat:rw:"$work/esp",format=raw,if=virtio \
  -device virtio-rng-pci -device ramfb "${tpm_args[@]}" \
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
if [ "$tpm" = tpm ]; then
  expect "smoke: measure_buffer_to_pcr 0x0"
  expect "smoke: event log 0x0"
  expect "smoke: tagged event in log yes"
else
  expect "smoke: measure_buffer_to_pcr 0x80000003"  # no TPM: EFI_UNSUPPORTED
fi
expect "smoke: device tree table found"
# The graphics step on ramfb: the record follows each request's mode.
expect "smoke: display \"\" 800x600 bpp 32 line 3200 size 1920000 base 0x"
expect "smoke: display \"mode=0\" 640x480 bpp 32 line 2560 size 1228800 base 0x"
expect "smoke: display \"800x600\" 800x600 bpp 32 line 3200 size 1920000 base 0x"
expect "smoke: display \"auto\" 1024x768 bpp 32 line 4096 size 3145728 base 0x"
expect "rgb 8@16 8@8 8@0 caps 1 table installed"
expect "smoke: display table after removal gone"
expect "smoke: done"
if [ "$fail" != 0 ]; then
  echo "--- serial output ---" >&2
  tail -n 60 "$work/out.log" >&2
fi
exit "$fail"
