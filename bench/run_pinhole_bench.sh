#!/bin/bash
# Requests to the router per rule of a save, on the dual-stack network (IPv4 mappings and IPv6
# pinholes) beside the same save with the device's IPv6 address removed (IPv4 only), counted in
# miniupnpd's own log. Each figure is the first save of N single-port rules on a fresh table.
#   bench/run_pinhole_bench.sh [BUILD_DIR] [N]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
n=${2:-20}
[[ $(id -u) == 0 ]] || { echo "run_pinhole_bench.sh: needs root (network namespaces)" >&2; exit 1; }
exec {names_lock}>>/run/lock/lumoportmap-daemon-names.lock
flock "$names_lock"
export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX:-lumopinbench} LUMO_TESTBED_VARIANT=dual-stack
. "$top/tools/homenet-demo/homenet-env.sh"
homenet_up >/dev/null 2>&1

rules=()
for ((i = 0; i < n; i++)); do rules+=("r$i:tcp:$((20000 + i)):$((20000 + i))"); done
requests() { grep -c "HTTP REQUEST from" "$LUMO_TESTBED_MINIUPNPD_LOG" || true; }
# One first save: the requests it sent, per rule; the rule file and the router start empty.
measure() {
  bash "$testbed" restart-router >/dev/null 2>&1
  device "$build/tools/homenet-demo/lumo_homenet_demo" save >/dev/null
  local before after t0 t1
  before=$(requests)
  t0=$(date +%s%N)
  device "$build/tools/homenet-demo/lumo_homenet_demo" save "${rules[@]}" >/dev/null
  t1=$(date +%s%N)
  after=$(requests)
  printf '%-22s %4d requests for %d rules: %5.2f per rule, %6d ms\n' "$1" $((after - before)) "$n" \
    "$(awk -v r=$((after - before)) -v n="$n" 'BEGIN { printf "%.2f", r / n }')" $(((t1 - t0) / 1000000))
}
lumoportmap --detect-init >/dev/null
measure "dual stack (v4 + v6)"
in_ns "$LUMO_TESTBED_NS_DEVICE" ip -6 addr del "$LUMO_TESTBED_DEVICE_IP6/64" dev "$LUMO_TESTBED_DEVICE_IF"
measure "IPv4 only"
