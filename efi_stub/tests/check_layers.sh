#!/usr/bin/env bash
# The EFI stub's layers run one way: providers build on the core, and the
# core reaches the providers only through its own providers.h. Fails when a
# core source (tests aside) includes a provider's header.
#   check_layers.sh SOURCE_DIR
set -euo pipefail
core=$1/efi_stub/core
found=$(grep -rn --include='*.h' --include='*.cpp' '#include "efi_stub/providers/' "$core" |
        grep -v "^$core/tests/" || true)
if [ -n "$found" ]; then
  echo "core sources that include a provider's header:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no core source includes a provider's header"
