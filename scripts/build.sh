#!/bin/bash
# Builds into build/ (normal) or build-asan/ (AddressSanitizer + UBSan): build.sh [normal|asan]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-normal}
jobs=${LUMO_BUILD_JOBS:-$(nproc)}
case "$kind" in
  normal) dir="$top/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir="$top/build-asan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON) ;;
  *) echo "usage: build.sh [normal|asan]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja -DLUMO_WERROR=ON "${flags[@]}" > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs"
