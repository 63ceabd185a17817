#!/bin/bash
# Installs what is missing, builds normally and with sanitizers, and runs every test in both.
# Integration tests need root (network namespaces); they say so and skip without it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for kind in normal asan; do
  bash "$top/scripts/build.sh" "$kind"
  dir="$top/build"; [ "$kind" = asan ] && dir="$top/build-asan"
  echo "== tests ($kind build) =="
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
done
exit $status
