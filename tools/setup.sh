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
  gdb-multiarch python3 python3-pefile clang-format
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

# Libraries for other architectures, unpacked into the tree, not installed,
# so that they do not clash with the host's packages: libfdt for the image
# (Debian's armel build) and for the 32-bit host tests (its i386 build), and
# liblzma's armhf build for the benchmark's reference beside our decoder on
# ARM.
fetch_into_deps() {  # PACKAGE ARCH FOLDER FILE-THAT-PROVES-IT
  local package=$1 arch=$2 dir="$here/.deps/$3"
  if [ -f "$dir/$4" ]; then return; fi
  echo "setup: fetching $package:$arch"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    updated=0
  fi
  apt_update
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq "$package:$arch")
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -x "$tmp"/"$package"_*_"$arch".deb "$dir"
  rm -rf "$tmp"
  test -f "$dir/$4"
}
fetch_into_deps libfdt-dev armel armel-libfdt usr/lib/arm-linux-gnueabi/libfdt.a
fetch_into_deps libfdt-dev i386 i386-libfdt usr/lib/i386-linux-gnu/libfdt.a
fetch_into_deps liblzma-dev armhf armhf-liblzma usr/lib/arm-linux-gnueabihf/liblzma.a
