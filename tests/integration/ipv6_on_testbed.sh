#!/bin/bash
# Saved rules over IPv6 as a user's program runs them: on the dual-stack network the router's
# firewall drops every inbound IPv6 connection until a save opens pinholes, exactly for the enabled
# rules' device ports; the rule daemon opens them again after a router restart; an empty save
# closes them. On the IPv4-only network the save is as it always was and says why IPv6 is not
# opened. Needs root; says "skipped:" without it.
#   ipv6_on_testbed.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: ipv6_on_testbed.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated home network needs root (network namespaces)"
  exit 0
fi
# Saves start and stop the rule daemons by their names, which the whole machine sees.
exec {names_lock}>>/run/lock/lumoportmap-daemon-names.lock
flock "$names_lock"
base_prefix=${LUMO_TESTBED_PREFIX:-lumosix}

. "$top/tests/integration/testbed_checks.sh"
. "$top/tools/homenet-demo/homenet-env.sh"

save() { device "$build/tools/homenet-demo/lumo_homenet_demo" save "$@" >/dev/null; }
# Which of the device's IPv6 test ports the internet host reaches: "8080 8081" and so on. The
# router drops what it does not let in, so every port is tried at once with a short limit.
reached6() {
  local port
  for port in 8080 8081 8082 9000; do
    in_ns "$LUMO_TESTBED_NS_INTERNET" curl -s -m 1 -o /dev/null "http://[$LUMO_TESTBED_DEVICE_IP6]:$port/" &&
      echo "$port" &
  done | sort | tr '\n' ' ' | sed 's/ $//'
}
pinholes() { lumoportmap --get-pinholes | sed 's/ [0-9]*$//' | tr '\n' '|' | sed 's/|$//'; }

# ---- the dual-stack network
export LUMO_TESTBED_PREFIX=$base_prefix LUMO_TESTBED_VARIANT=dual-stack
homenet_up >/dev/null || { echo "FAIL: the dual-stack network did not come up"; exit 1; }
for port in 8080 8081 8082 9000; do
  in_ns "$LUMO_TESTBED_NS_DEVICE" python3 -m http.server "$port" --bind "$LUMO_TESTBED_DEVICE_IP6" \
    --directory "$work" >/dev/null 2>&1 &
  homenet_pids+=($!)
done
for ((i = 0; i < 50; i++)); do
  in_ns "$LUMO_TESTBED_NS_DEVICE" curl -s -m 1 -o /dev/null "http://[$LUMO_TESTBED_DEVICE_IP6]:9000/" && break
  sleep 0.1
done
check "before a save the router's IPv6 firewall lets nothing in" "" "$(reached6)"
check "--detect-init" "initialize done: upnp/natpmp" "$(lumoportmap --detect-init)"

save web:tcp:8080-8081:8080-8081 media:udp:7000:7000
check "a save opens exactly the enabled rules' device ports (a range: each port)" "8080 8081" "$(reached6)"
check "--get-pinholes after the save" "[0] (7000, udp) = open|[1] (8080, tcp) = open|[2] (8081, tcp) = open" "$(pinholes)"
check "the router's pinholes are for the device's address" "3" \
  "$(in_ns "$LUMO_TESTBED_NS_ROUTER" ip6tables-legacy -S MINIUPNPD | grep -c -- "-d $LUMO_TESTBED_DEVICE_IP6/128")"

save web:tcp:8082:18082
check "a changed set: the dropped ports close, the new one opens" "8082" "$(reached6)"

# The restart empties the router's firewall chain; upnpd (a round every 3 s) puts the pinhole back.
bash "$testbed" restart-router >/dev/null 2>&1
back=""
for ((i = 0; i < 150; i++)); do
  if [ "$(reached6)" == "8082" ]; then back=yes; break; fi
  sleep 0.1
done
check "upnpd opens them again after the restart" "yes" "${back:-no}"

save
check "an empty save closes every pinhole" "" "$(reached6)"
check "and none is left on the router" "0" \
  "$(in_ns "$LUMO_TESTBED_NS_ROUTER" ip6tables-legacy -S MINIUPNPD | grep -c -- '-A MINIUPNPD' || true)"
[ "$failures" -eq 0 ] || show_log
homenet_down

# ---- the IPv4-only network: the save is what it was, and says why IPv6 is not opened
export LUMO_TESTBED_PREFIX=${base_prefix}4 LUMO_TESTBED_VARIANT=
homenet_up >/dev/null || { echo "FAIL: the IPv4 network did not come up"; exit 1; }
check "--detect-init" "initialize done: upnp/natpmp" "$(lumoportmap --detect-init)"
save web:tcp:8080:8080
check "the IPv4 save maps the rule" "1" "$(router_table | grep -c "TCP  8080->$LUMO_TESTBED_DEVICE_IP:8080" || true)"
check "the web page is reached over IPv4" "hello from the device" "$(fetch_from_internet 8080)"
check "--get-pinholes says why" "ipv6 pinholes: unavailable (the device has no global IPv6 address on $LUMO_TESTBED_DEVICE_IF)" \
  "$(lumoportmap --get-pinholes)"
[ "$failures" -eq 0 ] || show_log
homenet_down

[ "$failures" -eq 0 ]
