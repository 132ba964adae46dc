#!/usr/bin/env bash
# Applies the house style (.clang-format at the top of the tree) to the
# project's own C++ sources and headers, in place:
#   tools/format.sh            format every such file git tracks
#   tools/format.sh --check    change nothing; list the files that differ
#                              from the style and exit 1 if there are any
#   tools/format.sh FILE...    format just these files
# Left alone: assembly (.S), the link script, the fuzz corpora and other
# data, and every header that assembly or the link script includes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# clang-format 14 is Debian's; a later one may format a few lines otherwise.
formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for c in clang-format-14 clang-format; do
    if command -v "$c" >/dev/null; then formatter=$c; break; fi
  done
fi
if [ -z "$formatter" ]; then
  echo "format: no clang-format (apt-get install clang-format)" >&2
  exit 1
fi

# Headers that assembly or the link script include (the .S files and,
# through them, further headers): plain preprocessor and assembler macros
# with columns laid out by hand, kept as they are.
declare -A excluded=()
pending=()
while IFS= read -r f; do pending+=("$f"); done < <(git ls-files -- '*.S')
while [ ${#pending[@]} -gt 0 ]; do
  f=${pending[0]}
  pending=("${pending[@]:1}")
  while IFS= read -r h; do
    if [ -f "$h" ] && [ -z "${excluded[$h]:-}" ]; then
      excluded[$h]=1
      pending+=("$h")
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  while IFS= read -r f; do
    case "$f" in
      */corpus/*|.deps/*|build/*) continue ;;
    esac
    if [ -z "${excluded[$f]:-}" ]; then files+=("$f"); fi
  done < <(git ls-files -- '*.cpp' '*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no files" >&2
  exit 1
fi

if [ "$check" = 1 ]; then
  differ=0
  for f in "${files[@]}"; do
    if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
      echo "$f"
      differ=1
    fi
  done
  if [ "$differ" = 1 ]; then
    echo "format: these files differ from the house style; tools/format.sh formats them" >&2
  fi
  exit "$differ"
fi
"$formatter" --style=file -i "${files[@]}"
echo "format: ${#files[@]} files formatted with $formatter"
