#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, and
# unpacks the ARM build of libfdt into .deps/. Idempotent: when everything is
# present it only checks and returns. Runs unattended (no prompts).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build g++-multilib clang libclang-rt-14-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
  libgtest-dev libgmock-dev libbenchmark-dev liblzma-dev xz-utils
  libfdt-dev device-tree-compiler
  qemu-system-arm qemu-user qemu-efi-arm u-boot-qemu swtpm
  mtools dosfstools fdisk openssl sbsigntool efitools
  gdb-multiarch python3 python3-pefile
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  if [ "$updated" = 0 ]; then $SUDO apt-get update -qq; updated=1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libfdt for the image: Debian's armel build, unpacked into the tree, not
# installed, so that it does not clash with the host's libfdt-dev.
fdt_dir="$here/.deps/armel-libfdt"
if [ ! -f "$fdt_dir/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  echo "setup: fetching libfdt-dev:armel"
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
    updated=0
  fi
  apt_update
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq libfdt-dev:armel)
  rm -rf "$fdt_dir"
  mkdir -p "$fdt_dir"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$fdt_dir"
  rm -rf "$tmp"
  test -f "$fdt_dir/usr/lib/arm-linux-gnueabi/libfdt.a"
fi

# liblzma's ARM build, for the benchmark's reference beside our decoder on
# ARM: Debian's armhf package, unpacked into the tree like libfdt above.
lzma_dir="$here/.deps/armhf-liblzma"
if [ ! -f "$lzma_dir/usr/lib/arm-linux-gnueabihf/liblzma.a" ]; then
  echo "setup: fetching liblzma-dev:armhf"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    updated=0
  fi
  apt_update
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq liblzma-dev:armhf)
  rm -rf "$lzma_dir"
  mkdir -p "$lzma_dir"
  dpkg-deb -x "$tmp"/liblzma-dev_*_armhf.deb "$lzma_dir"
  rm -rf "$tmp"
  test -f "$lzma_dir/usr/lib/arm-linux-gnueabihf/liblzma.a"
fi
