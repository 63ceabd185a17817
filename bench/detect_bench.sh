#!/bin/bash
# Brings the testbed up, times VLibDetectRouter inside the device namespace beside the sum of the
# waits its checks impose, and removes the testbed again. The DNS server and the HTTP server of
# the internet side are started by the program itself.
# Usage: bench/detect_bench.sh [BUILD_DIR] [ROUNDS]   (as root; BUILD_DIR default build, ROUNDS 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-3}
testbed=$top/tests/testbed/testbed.sh
bench=$build/bench/lumo_detect_bench

die() { echo "detect_bench.sh: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
[[ -x $bench ]] || die "$bench missing: build first (cmake --build $build)"

export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX:-lumodetb}
bash "$testbed" up
trap 'bash "$testbed" down' EXIT

declare -A env
while IFS='=' read -r key value; do env[$key]=$value; done < <(bash "$testbed" env)

bash "$testbed" exec device /usr/bin/env \
    LUMO_BENCH_INTERNET_NS="${env[LUMO_TESTBED_NS_INTERNET]}" \
    LUMO_BENCH_INTERNET_IP="${env[LUMO_TESTBED_INTERNET_IP]}" \
    LUMO_BENCH_STATE_DIR="${env[LUMO_TESTBED_STATE_DIR]}" \
    LUMO_BENCH_IPTABLES="${env[LUMO_TESTBED_DEVICE_IPTABLES]}" \
    LUMO_BENCH_IF="${env[LUMO_TESTBED_DEVICE_IF]}" \
    LUMO_BENCH_GATEWAY="${env[LUMO_TESTBED_ROUTER_LAN_IP]}" \
    LUMO_BENCH_ROUNDS="$rounds" \
    "$bench"
