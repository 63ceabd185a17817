#!/bin/bash
# The double-NAT check as a user runs it, on both simulated home networks: the plain one, where
# the router's external address is the one the internet sees, and the provider-NAT variant, where
# another NAT stands between the router and the internet host. Needs root; says "skipped:" without.
#   check_nat_on_testbed.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: check_nat_on_testbed.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated home network needs root (network namespaces)"
  exit 0
fi
base_prefix=${LUMO_TESTBED_PREFIX:-lumonat}

. "$top/tests/integration/testbed_checks.sh"
. "$top/tools/homenet-demo/homenet-env.sh"

# The plain network: the router's address is the public one.
export LUMO_TESTBED_PREFIX=$base_prefix LUMO_TESTBED_VARIANT=
homenet_up >/dev/null || { echo "FAIL: the simulated home network did not come up"; exit 1; }
check "--detect-init on the plain network: no warning" "initialize done: upnp/natpmp" "$(lumoportmap --detect-init)"
check_has "router.conf records the verdict" 'nat_verdict="direct"' "$(cat "$root/etc/portforward/router.conf")"
check "--check-nat on the plain network" \
  "router external address: $wan|public address: $wan|verdict: direct" "$(lumoportmap --check-nat | tr '\n' '|' | sed 's/|$//')"
# A router that stops answering: no router address, within the call's bound.
kill "$(cat "$LUMO_TESTBED_MINIUPNPD_PIDFILE")"
t0=$(date +%s%N)
out=$(lumoportmap --check-nat | tr '\n' '|' | sed 's/|$//')
took=$(( ($(date +%s%N) - t0) / 1000000 ))
check "--check-nat with the router silent" "router external address: -|public address: $wan|verdict: unknown" "$out"
check "and it ends within 10 s (took $took ms)" "yes" "$([ "$took" -le 10000 ] && echo yes || echo no)"
[ "$failures" -eq 0 ] || show_log
homenet_down

# The provider's NAT in front of the router: mappings on the router cannot be reached.
export LUMO_TESTBED_PREFIX=${base_prefix}p LUMO_TESTBED_VARIANT=provider-nat
homenet_up >/dev/null || { echo "FAIL: the provider-NAT network did not come up"; exit 1; }
public=$LUMO_TESTBED_PUBLIC_IP
check "the provider's address is not the router's" "yes" "$([ "$public" != "$wan" ] && echo yes || echo no)"
check "--detect-init behind the provider's NAT warns" \
  "initialize done: upnp/natpmp|warning: the router's external address $wan is not the public address $public: another NAT stands between the router and the internet, forwarded ports cannot be reached from it" \
  "$(lumoportmap --detect-init | tr '\n' '|' | sed 's/|$//')"
conf=$(cat "$root/etc/portforward/router.conf")
check_has "router.conf records the verdict" 'nat_verdict="double-nat"' "$conf"
check_has "and the router's address" "nat_router_external_ip=\"$wan\"" "$conf"
check_has "and the public one" "nat_public_ip=\"$public\"" "$conf"
check "--check-nat behind the provider's NAT" \
  "router external address: $wan|public address: $public|verdict: double-nat" "$(lumoportmap --check-nat | tr '\n' '|' | sed 's/|$//')"
[ "$failures" -eq 0 ] || show_log
homenet_down

[ "$failures" -eq 0 ]
