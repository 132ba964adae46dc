#!/usr/bin/env bash
# unpack-xz as a command: decodes, and on failure prints the decoder's
# message to stderr and exits 1.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
expect() {  # name status stderr-text command...
  local name=$1 status=$2 text=$3
  shift 3
  "$@" 2> "$work/err"
  local got=$?
  if [ "$got" != "$status" ] || ! grep -qxF -- "$text" "$work/err"; then
    echo "FAIL $name: exit $got, stderr: $(cat "$work/err")"
    fail=1
  else
    echo "ok   $name"
  fi
}
head -c 200000 /usr/lib/u-boot/qemu_arm/u-boot.bin > "$work/in"
xz -c -k -T1 --check=crc32 --arm --lzma2=preset=6 "$work/in" > "$work/in.xz"

"$tool" "$work/in.xz" "$work/out" && cmp -s "$work/in" "$work/out" && echo "ok   decodes" || { echo "FAIL decodes"; fail=1; }
# Stream padding behind the footer is allowed.
{ cat "$work/in.xz"; head -c 8 /dev/zero; } > "$work/padded.xz"
"$tool" "$work/padded.xz" "$work/out2" && cmp -s "$work/in" "$work/out2" && echo "ok   stream padding" || { echo "FAIL stream padding"; fail=1; }

printf 'not xz at all, not xz at all' > "$work/text"
expect bad_magic 1 "Input is not in the XZ format (wrong magic bytes)" "$tool" "$work/text" "$work/o"
head -c 1000 "$work/in.xz" > "$work/cut.xz"
expect truncated 1 "XZ-compressed data is corrupt" "$tool" "$work/cut.xz" "$work/o"
xz -c -k --check=crc64 "$work/in" > "$work/crc64.xz"
expect crc64 1 "Input was encoded with settings that are not supported by this XZ decoder" "$tool" "$work/crc64.xz" "$work/o"
# What follows the stream is named: a second stream (behind padding too), or
# bytes that are not stream padding, XZ or not.
size=$(stat -c %s "$work/in.xz")
cat "$work/in.xz" "$work/in.xz" > "$work/two.xz"
expect two_streams 1 "unpack-xz: $work/two.xz holds more than one XZ stream" "$tool" "$work/two.xz" "$work/o"
{ cat "$work/in.xz"; head -c 8 /dev/zero; cat "$work/in.xz"; } > "$work/two_padded.xz"
expect two_streams_padded 1 "unpack-xz: $work/two_padded.xz holds more than one XZ stream" "$tool" "$work/two_padded.xz" "$work/o"
{ cat "$work/in.xz"; printf 'garbage'; } > "$work/garbage.xz"
expect trailing_garbage 1 "unpack-xz: $work/garbage.xz holds trailing bytes that are not stream padding (from offset $size)" "$tool" "$work/garbage.xz" "$work/o"
{ cat "$work/in.xz"; head -c 3 /dev/zero; } > "$work/short_padding.xz"
expect padding_not_four 1 "unpack-xz: $work/short_padding.xz holds trailing bytes that are not stream padding (from offset $size)" "$tool" "$work/short_padding.xz" "$work/o"
{ cat "$work/in.xz"; head -c 4 /dev/zero; printf '\3757zXY'; } > "$work/almost_magic.xz"
expect almost_magic 1 "unpack-xz: $work/almost_magic.xz holds trailing bytes that are not stream padding (from offset $size)" "$tool" "$work/almost_magic.xz" "$work/o"
expect missing_input 1 "unpack-xz: cannot read $work/none: No such file or directory" "$tool" "$work/none" "$work/o"
expect usage 2 "usage: unpack-xz IN OUT" "$tool" "$work/in.xz"
test ! -e "$work/o" && echo "ok   no output written on failure" || { echo "FAIL output written on failure"; fail=1; }
exit $fail
