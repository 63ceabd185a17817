#!/bin/bash
# Runs the one-rule save against a scripted gateway answering in 50 ms (empty table, and 100
# mappings of other hosts), then brings a testbed up, runs the rule-save benchmark inside the
# device namespace and removes the testbed again. Without BUILD_DIR a Release tree is built in
# build-release. Usage: bench/run_save_bench.sh [BUILD_DIR] [repetitions]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reps=${2:-5}
testbed=$top/tests/testbed/testbed.sh

die() { echo "run_save_bench.sh: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
. "$top/bench/release_tree.sh"
release_tree "$top" "${1:-}" lumo_save_bench lumo_slow_router_bench || die "no benchmark build"
bench=$build/bench/lumo_save_bench
[[ -x $bench ]] || die "$bench missing: build first (cmake --build $build)"

"$build/bench/lumo_slow_router_bench" "$reps"
echo

export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX:-lumosavebench}
bash "$testbed" up
trap 'bash "$testbed" down' EXIT

declare -A env
while IFS='=' read -r key value; do
    env[$key]=$value
done < <(bash "$testbed" env)

bash "$testbed" exec device /usr/bin/env \
    LUMO_BENCH_IGD_URL="${env[LUMO_TESTBED_IGD_URL]}" \
    LUMO_BENCH_IPTABLES="${env[LUMO_TESTBED_DEVICE_IPTABLES]}" \
    LUMO_BENCH_MINIUPNPD_LOG="${env[LUMO_TESTBED_MINIUPNPD_LOG]}" \
    LUMO_BENCH_GW="${env[LUMO_TESTBED_ROUTER_LAN_IP]}" \
    "$bench" "$reps"
