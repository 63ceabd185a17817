#!/bin/bash
# Brings a testbed up, runs the rule-save benchmark inside the device namespace and removes the
# testbed again. Usage: bench/run_save_bench.sh [BUILD_DIR] [repetitions]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
reps=${2:-5}
testbed=$top/tests/testbed/testbed.sh
bench=$build/bench/lumo_save_bench

die() { echo "run_save_bench.sh: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
[[ -x $bench ]] || die "$bench missing: build first (cmake --build $build)"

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
