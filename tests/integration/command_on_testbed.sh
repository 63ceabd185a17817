#!/bin/bash
# The command as a user runs it on the simulated home network, with the maker's servers on the
# internet host: detection, relay rules on miniupnpd (one router port per rule), router-port
# look-ups, rule tests through portcheckd, the compatibility test, and bad input. Each step checks the command's output, the
# router's own table and the device's firewall. Needs root; says "skipped:" without it.
#   command_on_testbed.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: command_on_testbed.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated home network needs root (network namespaces)"
  exit 0
fi
# Saves start and stop the rule daemons by their names, which the whole machine sees: take the
# lock of the other tests that do so, or they would stop each other's daemons.
exec {names_lock}>>/run/lock/lumoportmap-daemon-names.lock
flock "$names_lock"
. "$top/tools/homenet-demo/homenet-env.sh"

. "$top/tests/integration/testbed_checks.sh"
fw_state() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t nat -S
  in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t filter -S
}

homenet_up >/dev/null || { echo "FAIL: the simulated home network did not come up"; exit 1; }
gw=$LUMO_TESTBED_ROUTER_LAN_IP
dev=$LUMO_TESTBED_DEVICE_IP

out=$(lumoportmap --detect-init)
check "--detect-init finds the UPnP router" "initialize done: upnp/natpmp" "$out"
conf=$(cat "$root/etc/portforward/router.conf" 2>/dev/null)
check_has "router.conf has the gateway" "[$gw]" "$conf"
check_has "router.conf: UPnP" 'support_router_upnp="yes"' "$conf"
check_has "router.conf: change ports" 'support_change_port="yes"' "$conf"
check_has "router.conf: brand of the router" "brand=\"$brand\"" "$conf"

fw_before=$(fw_state)
out=$(lumoportmap '--set-rules=orbitlink;5000;5000;tcp' 2>&1)
relay=$(sed -n 's/^\[0\](5000 ,\([0-9]*\), tcp) = success$/\1/p' <<<"$out")
check "--set-rules prints detection, the service, the rule and its result" \
  "initialize done: upnp/natpmp|service name=orbitlink|hoskPort:5000, preferRouterPort:5000, szProtocol:tcp|[0](5000 ,$relay, tcp) = success" \
  "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"
[ -n "$relay" ] || relay=none
check_has "miniupnpd maps the relay's router port to the device's 5000" "TCP $(printf '%5s' "$relay")->$dev:5000" "$(router_table)"
check_has "rule.conf records the relay rule" 'service="orbitlink"' "$(cat "$root/etc/portforward/rule.conf")"

out=$(lumoportmap '--get-router-port=5000;tcp;5001;tcp')
check "--get-router-port" "ports:5000 szProtocol:tcp|ports:5001 szProtocol:tcp|[0](5000 ,$relay, tcp)|[1](5001 ,-1, tcp)" \
  "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"
check "--is-any-port-on-upnp-router" "true" "$(lumoportmap --is-any-port-on-upnp-router)"

out=$(lumoportmap "--test-rules=5000;$relay;tcp;9000;9000;udp")
check_has "--test-rules: the forwarded rule answers" "[0] (5000; $relay; TCP) = ok" "$out"
check_has "--test-rules: the unforwarded rule fails" "[1] (9000; 9000; UDP) = fail" "$out"
check "the rule test leaves the device's nat and filter tables as they were" "$fw_before" "$(fw_state)"

out=$(lumoportmap --start-test)
check_has "--start-test announces its stages" "going to init upnp ..." "$out"
check_has "--start-test measures the capacity" "going to test max rules ..." "$out"
check_has "--start-test: success" "success:" "$out"
check_has "--start-test: UPnP is supported" "szSupport=yes" "$out"
left=$(router_table | grep -c "'lumoportmap'" || true)
check "the compatibility test leaves only the relay's mapping" "1" "$left"

# The command's test is measured, not recorded: with nothing recorded for upload the upload says
# so and sends nothing (the upload of a recorded result is the compatibility test's own case).
out=$(lumoportmap --upload-test 2>"$work/err")
check "--upload-test without a recorded result" "err= LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN" "$out"
check_has "and says why on standard error" "no entry" "$(cat "$work/err")"

# A compatibility test stopped from another process ends within seconds and leaves nothing.
lumoportmap --start-test > "$work/start.out" 2>&1 &
starter=$!
for ((i = 0; i < 100; i++)); do grep -q "going to add rules" "$work/start.out" && break; sleep 0.1; done
t0=$(date +%s)
check "--stop-test" "success" "$(lumoportmap --stop-test)"
wait "$starter"
check "the stopped test ended within 10 s" "yes" "$([ $(( $(date +%s) - t0 )) -le 10 ] && echo yes || echo no)"
check "a stopped test does not report success" "" "$(grep '^success:' "$work/start.out" || true)"
left=$(router_table | grep -c "'lumoportmap'" || true)
check "the stopped test leaves only the relay's mapping" "1" "$left"

# A router port belongs to one rule: another service wishing for the relay's router port gets
# another one, and the relay's mapping stays.
out=$(lumoportmap "--set-rules=webdav;5005;$relay;tcp" 2>&1)
webdav=$(sed -n 's/^\[0\](5005 ,\([0-9]*\), tcp) = success$/\1/p' <<<"$out")
check "--set-rules for another service wishing for the relay's router port succeeds" "yes" \
  "$([ -n "$webdav" ] && echo yes || echo "no: $out")"
check "and gets another router port" "yes" "$([ "${webdav:-x}" != "$relay" ] && echo yes || echo no)"
check_has "miniupnpd still maps the relay's router port to 5000" "TCP $(printf '%5s' "$relay")->$dev:5000" \
  "$(router_table)"
check_has "miniupnpd maps the other router port to 5005" "TCP $(printf '%5s' "${webdav:-none}")->$dev:5005" \
  "$(router_table)"
out=$(lumoportmap '--get-router-port=5000;tcp;5005;tcp')
check "--get-router-port tells the two apart" \
  "ports:5000 szProtocol:tcp|ports:5005 szProtocol:tcp|[0](5000 ,$relay, tcp)|[1](5005 ,${webdav:-none}, tcp)" \
  "$(tr '\n' '|' <<<"$out" | sed 's/|$//')"
# The mappings without their leases, which count down between two reads.
mappings() { router_table | sed -E 's/ [0-9]+$//'; }
table_before=$(mappings)
out=$(lumoportmap '--set-rules=orbitlink;5000-5002;0;tcp' 2>"$work/err")
check "a range where one port is meant is refused with the reason" \
  'lumoportmap: device port "5000-5002" is a list or a range: one port is meant here' "$(cat "$work/err")"
check "and sets nothing" "" "$(grep -F ') = ' <<<"$out" || true)"
out=$(lumoportmap '--get-router-port=5000,5005;tcp' 2>"$work/err")
check "a list where one port is meant is refused in a look-up" \
  'lumoportmap: device port "5000,5005" is a list or a range: one port is meant here' "$(cat "$work/err")"
check "the refusals leave the router's table as it was" "$table_before" "$(mappings)"
lumoportmap '--set-rules=webdav' >/dev/null
check "removing the other service's rule removes its mapping only" "" \
  "$(router_table | grep -- "->$dev:5005" || true)"
check_has "the relay's mapping stays" "TCP $(printf '%5s' "$relay")->$dev:5000" "$(router_table)"

out=$(lumoportmap '--set-rules=orbitlink;5000;5000;all' 2>"$work/err")
check_has "an unknown protocol is named on standard output" "err: unknown protocol=all" "$out"
check_has "and explained on standard error" "unknown protocol" "$(cat "$work/err")"
out=$(lumoportmap '--set-rules=orbitlink')
check_has "--set-rules without ports removes the relay's rule" "initialize done: upnp/natpmp" "$out"
check "miniupnpd no longer maps the relay's port" "" "$(router_table | grep -- "->$dev:5000" || true)"
check "--is-any-port-on-upnp-router after the removal" "false" "$(lumoportmap --is-any-port-on-upnp-router)"

if [ "$failures" -ne 0 ]; then
  echo "--- library log"; tail -n 60 "$log" 2>/dev/null
  exit 1
fi
exit 0
