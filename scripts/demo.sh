#!/bin/bash
# The main job: installs what is missing, builds, and runs the library against the router of the
# simulated home network (network namespaces with miniupnpd; needs root):
#   - the command-line tool's port-string actions;
#   - the default gateway as the device sees it;
#   - a UPnP mapping added, shown in the router's table, reached from the internet side, deleted;
#   - a router port already held by another mapping, remapped to a random port;
#   - a NAT-PMP mapping added, reached and deleted;
#   - the UPnP rule daemon upnpd keeping a saved rule: the router restarts with an empty table and
#     upnpd puts the mapping back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" normal
tool="$top/build/lumoportmap"
demo="$top/build/tools/homenet-demo/lumo_homenet_demo"

say() { printf '\n== %s\n' "$*"; }

say "port strings"
for args in "--parse-ports=500-498" "--to-ports-string=80,82,83,90"; do
  echo "\$ lumoportmap $args"
  "$tool" "$args"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "the simulated home network needs root (network namespaces); run this as root to see it"
  exit 0
fi

export LUMO_TESTBED_PREFIX=lumodemo
testbed="$top/tests/testbed/testbed.sh"
work=$(mktemp -d /tmp/lumo-demo-XXXXXX)
listener=""
daemon=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  bash "$testbed" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

say "simulated home network"
bash "$testbed" up
eval "$(bash "$testbed" env)"
dev() { ip netns exec "$LUMO_TESTBED_NS_DEVICE" "$@"; }
far() { ip netns exec "$LUMO_TESTBED_NS_INTERNET" "$@"; }

# The library's root: the namespace's own /proc, the real iptables, no kernel-module loading.
mkdir -p "$work/root/etc/portforward" "$work/root/tmp" "$work/root/sbin" "$work/root/var/log/portforward"
ln -s /proc "$work/root/proc"
ln -s "$LUMO_TESTBED_DEVICE_IPTABLES" "$work/root/sbin/iptables"
ln -s /bin/true "$work/root/sbin/modprobe"
run() { dev env LUMO_PF_ROOT="$work/root" LUMO_PF_LOG_FILE="$work/lumoportmap.log" "$demo" "$@"; }
router_table() { dev upnpc -u "$LUMO_TESTBED_IGD_URL" -l 2>/dev/null | grep -E '^ *[0-9]+ (TCP|UDP)' || echo "(no mappings)"; }
reach() {
  if far curl -s -m 3 "http://$LUMO_TESTBED_ROUTER_WAN_IP:$1/hello.txt"; then :; else echo "port $1: not reachable"; fi
}

echo "hello from the device" > "$work/hello.txt"
dev python3 -m http.server 8080 --bind "$LUMO_TESTBED_DEVICE_IP" --directory "$work" >/dev/null 2>&1 &
listener=$!
sleep 1

say "the device's view"
run gateway

say "UPnP: add device port 8080 as router port 8080"
run add upnp 8080 8080 tcp
echo "router table:"; router_table
echo "from the internet to $LUMO_TESTBED_ROUTER_WAN_IP:8080:"; reach 8080

say "UPnP: delete it"
run delete upnp 8080 8080 tcp
echo "router table:"; router_table
echo "from the internet:"; reach 8080

say "UPnP: router port 8081 is held by another mapping"
dev upnpc -u "$LUMO_TESTBED_IGD_URL" -e other -a "$LUMO_TESTBED_DEVICE_IP" 7000 8081 TCP >/dev/null
out=$(run add upnp 8080 8081 tcp); echo "$out"
port=$(sed -n 's/.*router port \([0-9]*\)$/\1/p' <<<"$out" | tail -n 1)
echo "router table:"; router_table
echo "from the internet to $LUMO_TESTBED_ROUTER_WAN_IP:$port:"; reach "$port"
run delete upnp 8080 "$port" tcp

say "NAT-PMP: add device port 8080 as router port 9090"
out=$(run add natpmp 8080 9090 tcp); echo "$out"
port=$(sed -n 's/.*router port \([0-9]*\)$/\1/p' <<<"$out" | tail -n 1)
echo "from the internet to $LUMO_TESTBED_ROUTER_WAN_IP:$port:"; reach "$port"
run delete natpmp 8080 "$port" tcp
echo "after delete:"; reach "$port"

say "upnpd: the device's UPnP rule daemon keeps the saved rule 'web' (device port 8080 as router port 8080)"
cat > "$work/root/etc/portforward/rule.conf" <<EOF
[web]
enabled="1"
s_port="8080"
r_port="8080"
protocol name="tcp"
EOF
cat > "$work/root/etc/portforward/router.conf" <<EOF
[$LUMO_TESTBED_ROUTER_LAN_IP]
support_router_upnp="yes"
router_type="upnp"
EOF
# A look at the router's table every 3 s instead of every 300 s, to keep the demo short.
printf 'upnp_check_seconds="3"\nupnp_igd_url="%s"\n' "$LUMO_TESTBED_IGD_URL" > "$work/root/etc/portforward/settings.conf"
mkdir -p "$work/root/var/run"
dev env LUMO_PF_ROOT="$work/root" LUMO_PF_LOG_FILE="$work/lumoportmap.log" "$top/build/tools/ruled/upnpd" &
daemon=$!
mapped() { router_table | grep -q "TCP *8080->$LUMO_TESTBED_DEVICE_IP:8080"; }
wait_mapped() {
  local i
  for ((i = 0; i < 100; i++)); do mapped && return 0; sleep 0.1; done
  return 1
}
wait_mapped || echo "upnpd did not map port 8080"
echo "router table:"; router_table
echo "from the internet to $LUMO_TESTBED_ROUTER_WAN_IP:8080:"; reach 8080

say "the router restarts and forgets every mapping"
bash "$testbed" restart-router
echo "router table:"; router_table
start=$(date +%s%N)
if wait_mapped; then
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "upnpd put the mapping back $ms ms after the restart"
else
  echo "upnpd did not put the mapping back"
fi
echo "router table:"; router_table
echo "from the internet to $LUMO_TESTBED_ROUTER_WAN_IP:8080:"; reach 8080
kill -TERM "$daemon"; wait "$daemon" || true; daemon=""
grep -E "upnpd|put back" "$work/lumoportmap.log" | sed 's/^/log: /'

say "done; the network is removed"
