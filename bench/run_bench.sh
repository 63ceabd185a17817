#!/bin/bash
# Brings the testbed up, runs the UPnP benchmarks inside the device namespace, prints the figures
# and their ratios, and removes the testbed again.
# Usage: bench/run_bench.sh [BUILD_DIR] [benchmark options...]   (as root; without BUILD_DIR a Release
# tree is built in build-release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
given=${1:-}
shift || true
testbed=$top/tests/testbed/testbed.sh

die() { echo "run_bench.sh: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
. "$top/bench/release_tree.sh"
release_tree "$top" "$given" lumo_upnp_bench || die "no benchmark build"
bench=$build/bench/lumo_upnp_bench
[[ -x $bench ]] || die "$bench missing: build first (cmake --build $build)"
[[ -r $testbed ]] || die "$testbed missing"

# Its own testbed, so a test run elsewhere on the machine is not disturbed.
export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX:-lumobench}
bash "$testbed" up
trap 'bash "$testbed" down' EXIT

url= ifname= iptables=
while IFS='=' read -r key value; do
    case $key in
        LUMO_TESTBED_IGD_URL) url=$value ;;
        LUMO_TESTBED_DEVICE_IF) ifname=$value ;;
        LUMO_TESTBED_DEVICE_IPTABLES) iptables=$value ;;
    esac
done < <(bash "$testbed" env)
[[ -n $url && -n $ifname ]] || die "testbed env lacks the IGD URL or the device interface"

# The program prints the ratios (library client and UPnP protocol object against plain
# miniupnpc, discovery against the cached URL) after the figures.
bash "$testbed" exec device /usr/bin/env LUMO_BENCH_IGD_URL="$url" LUMO_BENCH_IF="$ifname" \
    LUMO_BENCH_IPTABLES="$iptables" "$bench" "$@"
