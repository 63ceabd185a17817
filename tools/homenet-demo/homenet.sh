#!/bin/bash
# The main job on the simulated home network: the library and its command run in the device
# namespace against miniupnpd on the router, with the device maker's servers (DNS, the
# external-address check, the UPnP router database, the port-check server) on the internet host.
#
#   homenet.sh BUILD_DIR      (as root; scripts/demo.sh builds first and calls this)
#
# Steps: the network is built; the router is detected; a rule set is saved; the relay service
# sets its rule; the router's table is shown; the rules are tested from the internet and traffic
# crosses the router; the router restarts and the rule daemon puts the mappings back; on a second
# network the provider's NAT stands in front of the router, and the command says why a saved rule
# cannot be reached; on a dual-stack network the save opens the device's ports over IPv6 through
# the router's pinholes; the networks are removed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: homenet.sh BUILD_DIR}
build=$(cd "$build" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "the simulated home network needs root (network namespaces); run this as root to see it"
  exit 0
fi

. "$top/tools/homenet-demo/homenet-env.sh"

say() { printf '\n== %s\n' "$*"; }
step_ok() { printf '   -> %s\n' "$*"; }
run_lumoportmap() { echo "\$ lumoportmap $*"; lumoportmap "$@"; }
show_table() { local t; t=$(router_table); echo "${t:-   (no mappings)}"; }
reach() {
  local body
  body=$(fetch_from_internet "$1")
  if [ -n "$body" ]; then step_ok "internet host -> $wan:$1: \"$body\""; else step_ok "internet host -> $wan:$1: not reachable"; fi
}
reach6() {
  local body where="[$LUMO_TESTBED_DEVICE_IP6]:$1 over IPv6"
  body=$(fetch6_from_internet "$1")
  if [ -n "$body" ]; then step_ok "internet host -> $where: \"$body\""; else step_ok "internet host -> $where: not reachable"; fi
}

say "1. the simulated home network: device, router (miniupnpd: UPnP IGD and NAT-PMP), internet host"
homenet_up
step_ok "device $LUMO_TESTBED_DEVICE_IP, router $LUMO_TESTBED_ROUTER_LAN_IP / $wan ($brand $model $version)," \
  "internet host $far (DNS for *.$domain, HTTP :8081, portcheckd :82)"

say "2. detection: network checks, the UPnP router database, UPnP and NAT-PMP at the gateway"
run_lumoportmap --detect-init
sed -n 's/^\(brand\|model\|version\|support_router_upnp\|support_router_natpmp\|support_change_port\)=/   router.conf: \1=/p' \
  "$root/etc/portforward/router.conf"
[ -f "$root/var/lib/portforward/router_upnp.db" ] && step_ok "UPnP router database downloaded from dl.$domain"

say "3. the device's rule set is saved onto the router: web (TCP 8080) and media (UDP 7000)"
device "$build/tools/homenet-demo/lumo_homenet_demo" save web:tcp:8080:8080 media:udp:7000:7000
# The daemon writes its pid file once it runs: give it a moment after the save returned.
for ((i = 0; i < 50; i++)); do [ -s "$root/var/run/upnpd.pid" ] && break; sleep 0.1; done
if [ -s "$root/var/run/upnpd.pid" ] && kill -0 "$(cat "$root/var/run/upnpd.pid")" 2>/dev/null; then
  step_ok "the rule daemon upnpd runs (pid $(cat "$root/var/run/upnpd.pid")) and keeps the saved mappings"
else
  step_ok "the rule daemon upnpd is not running"
fi

say "4. the remote-access relay sets its own rule: service orbitlink, device port 5000"
out=$(run_lumoportmap '--set-rules=orbitlink;5000;5000;tcp'); echo "$out"
relay=$(sed -n 's/^\[0\](5000 ,\([0-9-]*\), tcp) = success$/\1/p' <<<"$out")
if [ -n "$relay" ] && [ "$relay" != 5000 ]; then
  step_ok "router port 5000 is the router's own web port (miniupnpd refuses it), so the rule was moved to $relay"
fi

say "5. the router's table (miniupnpd, through upnpc)"
show_table

say "6. reachability from the internet: portcheckd reaches each rule's router port"
run_lumoportmap '--test-rules=8080;8080;tcp;7000;7000;udp;9000;9000;tcp'
left=$(in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t nat -S PREROUTING | grep -c -- '-A ' || true)
step_ok "redirect rules left in the device's nat table: $left"
# A rule test stopped by Ctrl-C while it waits for the server: job control gives it a process
# group of its own with SIGINT at its default, as at a terminal.
fw_tables() { in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -S; in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t nat -S; }
fw_before=$(fw_tables)
set -m
device env --default-signal=INT "$root/usr/bin/lumoportmap" '--test-rules=9000;9000;tcp' >/dev/null 2>&1 &
job=$!
for ((i = 0; i < 100; i++)); do fw_tables | grep -q REDIRECT && break; sleep 0.1; done
kill -INT -- "-$job" 2>/dev/null
{ wait "$job" || true; } 2>/dev/null  # the command ends on the signal, as at a terminal
set +m
[ "$(fw_tables)" == "$fw_before" ] && same=yes || same=no
step_ok "a rule test stopped by Ctrl-C in the middle leaves the device's firewall as it was: $same"
# A save of nine rules stopped by Ctrl-C as soon as the router shows the first: the router is put
# back as the rule file says (or, when the save got to write the file, holds what it names).
set -m
spec=webdav; for p in 5005 5006 5007 5008 5009 5010 5011 5012 5013; do spec+=";$p;$p;tcp"; done
device env --default-signal=INT "$root/usr/bin/lumoportmap" "--set-rules=$spec" >/dev/null 2>&1 &
job=$!
for ((i = 0; i < 3000; i++)); do router_maps 5005 && break; done
kill -INT -- "-$job" 2>/dev/null
{ wait "$job" || true; } 2>/dev/null
set +m
[ "$(router_ports)" == "$(rule_ports)" ] && same=yes || same=no
step_ok "a save stopped by Ctrl-C in the middle leaves the router holding what the rule file names: $same"
lumoportmap '--set-rules=webdav' >/dev/null 2>&1 || true
reach 8080

say "7. the router restarts and forgets every mapping"
bash "$testbed" restart-router
show_table
start=$(date +%s%N)
back=""
for ((i = 0; i < 150; i++)); do
  if router_table | grep -q "TCP *8080->$LUMO_TESTBED_DEVICE_IP:8080"; then back=yes; break; fi
  sleep 0.1
done
if [ -n "$back" ]; then
  step_ok "upnpd put the mappings back $(( ($(date +%s%N) - start) / 1000000 )) ms after the restart"
else
  step_ok "upnpd did not put the mappings back within 15 s"
fi
sleep 1
show_table
reach 8080

say "8. behind a second NAT: the provider's NAT stands between the router and the internet host"
homenet_down
export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX}p LUMO_TESTBED_VARIANT=provider-nat
homenet_up >/dev/null 2>&1
step_ok "device $LUMO_TESTBED_DEVICE_IP, router $LUMO_TESTBED_ROUTER_LAN_IP / $wan, provider NAT $LUMO_TESTBED_PUBLIC_IP," \
  "internet host $far"
run_lumoportmap --detect-init
out=$(run_lumoportmap '--set-rules=orbitlink;5000;5000;tcp'); echo "$out"
relay=$(sed -n 's/^\[0\](5000 ,\([0-9-]*\), tcp) = success$/\1/p' <<<"$out")
show_table
run_lumoportmap "--test-rules=5000;${relay:-5000};tcp"
run_lumoportmap --check-nat
step_ok "the router holds the mapping, but the internet host sees $LUMO_TESTBED_PUBLIC_IP, the provider's address:" \
  "nothing forwarded on the router can be reached from the internet"

say "9. dual stack: over IPv6 there is no NAT, the router's firewall decides what the internet reaches"
homenet_down
export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX%p}6 LUMO_TESTBED_VARIANT=dual-stack
homenet_up >/dev/null 2>&1
step_ok "device $LUMO_TESTBED_DEVICE_IP6, router $LUMO_TESTBED_ROUTER_LAN_IP6 / $LUMO_TESTBED_ROUTER_WAN_IP6," \
  "internet host $LUMO_TESTBED_INTERNET_IP6; the router's IPv6 firewall drops what no pinhole lets in"
reach6 8080
run_lumoportmap --detect-init
device "$build/tools/homenet-demo/lumo_homenet_demo" save web:tcp:8080:8080 media:udp:7000:7000 | grep "^saved"
run_lumoportmap --get-pinholes
reach6 8080
step_ok "the same save mapped the IPv4 router ports and opened a pinhole per device port in the router's IPv6 firewall"

say "10. done; the networks are removed"
