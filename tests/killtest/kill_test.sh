#!/bin/bash
# Crash safety under SIGKILL: writers of the rule file, router.conf and the running-task registry
# run two per file at once and are killed at random moments (and restarted), COUNT times in all,
# while a checker reads every file without pause. Afterwards every file must hold one of the two
# contents its writers write, whole, and every reader must succeed. Not part of the default run.
#   kill_test.sh [-n COUNT] [BUILD_DIR]     (COUNT 1000, BUILD_DIR build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
count=1000
while getopts "n:" opt; do
  case "$opt" in
    n) count=$OPTARG ;;
    *) echo "usage: kill_test.sh [-n count] [build dir]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-$top/build}
worker="$build/tests/lumo_kill_worker"
[ -x "$worker" ] || { echo "no $worker: build the tests first" >&2; exit 2; }

root=$(mktemp -d /tmp/lumo-kill-XXXXXX)
pids=()
checker=
cleanup() {
  for p in "${pids[@]}" $checker; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/etc/portforward" "$root/tmp" "$root/proc/net"
printf 'Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\neth0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n' \
  > "$root/proc/net/route"
export LUMO_PF_ROOT="$root"
unset LUMO_PF_LOG_FILE

kinds=(rules rules routerconf routerconf registry registry)
start() { "$worker" "${kinds[$1]}" & pids[$1]=$!; }
for i in "${!kinds[@]}"; do start "$i"; done
"$worker" check --loop "$root/check-failures" 2> "$root/checker.err" &
checker=$!

kills=0
while [ "$kills" -lt "$count" ]; do
  i=$((RANDOM % ${#kinds[@]}))
  sleep "0.00$((RANDOM % 10))"
  kill -9 "${pids[$i]}"
  wait "${pids[$i]}" 2>/dev/null || true
  kills=$((kills + 1))
  start "$i"
  if ! kill -0 "$checker" 2>/dev/null; then
    echo "reader failed after $kills kills: $(cat "$root/check-failures" 2>/dev/null)"
    exit 1
  fi
done
for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
kill -9 "$checker" 2>/dev/null || true
wait 2>/dev/null || true
pids=()
checker=
checks=$(cat "$root/check-failures.count" 2>/dev/null || echo 0)
leftovers=$(find "$root/etc" "$root/tmp" -name '*.tmp??????' | wc -l)
if ! "$worker" check 2> "$root/final.err"; then
  echo "final check failed after $kills kills: $(cat "$root/final.err")"
  exit 1
fi
for f in etc/portforward/rule.conf etc/portforward/router.conf tmp/pfRunningTask; do
  [ -f "$root/$f" ] || { echo "$f missing after $kills kills"; exit 1; }
done
echo "kill test passed: $kills SIGKILLs of 6 writers, reader checks >= $checks without a failure," \
  "every file whole; $leftovers temporary files of killed writes left beside them"
