#!/bin/bash
# Builds the fuzz targets (clang, ASan + UBSan) into build-fuzz/ and runs each for a time budget,
# several at once, starting from the seed corpora in tests/fuzz/corpus/<target>/.
#   run.sh [-t SECONDS per target] [-j PARALLEL targets] [target...]
# Targets: sectionfile portlist rulefile upnpdesc soapanswer (all by default). Crashes are written to
# build-fuzz/findings/<target>/; the summary lists executions and findings per target.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
budget=600
parallel=4
while getopts "t:j:" opt; do
  case "$opt" in
    t) budget=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: run.sh [-t seconds] [-j parallel] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sectionfile portlist rulefile upnpdesc soapanswer)

dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_FUZZ=ON \
  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "${LUMO_BUILD_JOBS:-4}" --target $(printf 'fuzz_%s ' "${targets[@]}")

run_one() {
  local t=$1
  local corpus="$dir/corpus/$t" findings="$dir/findings/$t" log="$dir/fuzz_$t.log"
  mkdir -p "$corpus" "$findings"
  cp -n "$top/tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  # -fork keeps fuzzing past a finding, so one run reports every crash it meets.
  (cd "$findings" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/tests/fuzz/fuzz_$t" -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$findings/" \
    "$corpus" > "$log" 2>&1) || true
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for t in "${targets[@]}"; do
  log="$dir/fuzz_$t.log"
  execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  found=$(find "$dir/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "fuzz_$t: ${budget}s, ${execs:-0} executions, $found findings"
  [ "$found" -eq 0 ] || status=1
done
exit $status
