#!/bin/bash
# The main job on the simulated home network: the library and its command run in the device
# namespace against miniupnpd on the router, with the device maker's servers (DNS, the
# external-address check, the UPnP router database, the port-check server) on the internet host.
#
#   homenet.sh BUILD_DIR      (as root; scripts/demo.sh builds first and calls this)
#
# Steps: the network is built; the router is detected; a rule set is saved; the relay service
# sets its rule; the router's table is shown; the rules are tested from the internet and traffic
# crosses the router; the router restarts and the rule daemon puts the mappings back; the network
# is removed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: homenet.sh BUILD_DIR}
build=$(cd "$build" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "the simulated home network needs root (network namespaces); run this as root to see it"
  exit 0
fi

export LUMO_TESTBED_PREFIX=lumodemo
testbed="$top/tests/testbed/testbed.sh"
domain=lumodemo.test
work=$(mktemp -d /tmp/lumo-demo-XXXXXX)
root="$work/root"
log="$work/lumoportmap.log"
pids=()

say() { printf '\n== %s\n' "$*"; }
step_ok() { printf '   -> %s\n' "$*"; }

cleanup() {
  local p f
  for f in "$root/var/run/upnpd.pid" "$root/var/run/natpmpd.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$testbed" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

say "1. the simulated home network: device, router (miniupnpd: UPnP IGD and NAT-PMP), internet host"
bash "$testbed" up
eval "$(bash "$testbed" env)"
wan=$LUMO_TESTBED_ROUTER_WAN_IP
far=$LUMO_TESTBED_INTERNET_IP
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The device: the library installed as on a device, under its own root. The device's resolver
# configuration is bound over the system's for each of its programs, as `ip netns exec` does
# with /etc/netns, so names are looked up at the internet host's DNS server and nowhere else.
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
mkdir -p "$root/sbin" "$root/bin" "$root/usr/bin" "$root/tmp" "$root/var/run" "$root/var/log/portforward"
ln -s /proc "$root/proc"
ln -s "$LUMO_TESTBED_DEVICE_IPTABLES" "$root/sbin/iptables"
ln -s /bin/true "$root/sbin/modprobe"   # kernel modules belong to the host's kernel
for prog in /bin/ping /bin/touch /bin/tar /usr/bin/wget /usr/bin/curl; do
  ln -sf "$prog" "$root$prog"
done
ln -s /usr/bin/traceroute.db "$root/bin/traceroute"
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$far" > "$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
cat > "$root/etc/portforward/settings.conf" <<EOF
test_wan_ip="$far"
wan_fqdn="dl.$domain,checkip.$domain,portcheck.$domain"
external_ip_server="http://checkip.$domain:8081/ip"
routerdb_url="http://dl.$domain:8081"
portcheck_host="portcheck.$domain"
portcheck_wait_seconds="5"
upnp_check_seconds="3"
EOF
device() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
    LUMO_PF_ROOT="$root" LUMO_PF_LOG_FILE="$log" \
    bash -c 'mount --bind "$0/etc/resolv.conf" /etc/resolv.conf && mount --bind "$0/etc/hosts" /etc/hosts && exec "$@"' \
    "$root" "$@"
}
lumoportmap() { echo "\$ lumoportmap $*"; device "$root/usr/bin/lumoportmap" "$@"; }
router_table() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" upnpc -u "$LUMO_TESTBED_IGD_URL" -l 2>/dev/null |
    grep -E '^ *[0-9]+ (TCP|UDP)' || echo "   (no mappings)"
}
reach() {
  local body
  if body=$(in_ns "$LUMO_TESTBED_NS_INTERNET" curl -s -m 3 "http://$wan:$1/hello.txt"); then
    step_ok "internet host -> $wan:$1: \"$body\""
  else
    step_ok "internet host -> $wan:$1: not reachable"
  fi
}

# The maker's servers on the internet host. The UPnP router database names the testbed's router
# by what miniupnpd says of itself, with its rule limit.
desc=$(in_ns "$LUMO_TESTBED_NS_DEVICE" curl -s -m 3 "$LUMO_TESTBED_IGD_URL")
field() { grep -o "<$1>[^<]*" <<<"$desc" | head -n 1 | sed "s:<$1>::"; }
brand=$(field manufacturer); model=$(field modelName); version=$(field modelNumber)
mkdir -p "$work/far"
printf '[%s/%s/%s]\nsupport="yes"\nsupport_change_port="yes"\nmax="64"\n' "$brand" "$model" "$version" \
  > "$work/far/router_upnp.db"
in_ns "$LUMO_TESTBED_NS_INTERNET" dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address="$far" \
  --address="/$domain/$far" --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
pids+=($!)
in_ns "$LUMO_TESTBED_NS_INTERNET" python3 "$top/tools/homenet-demo/farside.py" "$far" 8081 "$work/far" \
  2>"$work/farside.log" &
pids+=($!)
in_ns "$LUMO_TESTBED_NS_INTERNET" "$root/usr/sbin/portcheckd" --listen "$far" --port 82 2>"$work/portcheckd.log" &
pids+=($!)
# A web server on the device, for traffic from the internet.
echo "hello from the device" > "$work/hello.txt"
in_ns "$LUMO_TESTBED_NS_DEVICE" python3 -m http.server 8080 --bind "$LUMO_TESTBED_DEVICE_IP" --directory "$work" \
  >/dev/null 2>&1 &
pids+=($!)
sleep 1
step_ok "device $LUMO_TESTBED_DEVICE_IP, router $LUMO_TESTBED_ROUTER_LAN_IP / $wan ($brand $model $version)," \
  "internet host $far (DNS for *.$domain, HTTP :8081, portcheckd :82)"

say "2. detection: network checks, the UPnP router database, UPnP and NAT-PMP at the gateway"
lumoportmap --detect-init
sed -n 's/^\(brand\|model\|version\|support_router_upnp\|support_router_natpmp\|support_change_port\)=/   router.conf: \1=/p' \
  "$root/etc/portforward/router.conf"
[ -f "$root/var/lib/portforward/router_upnp.db" ] && step_ok "UPnP router database downloaded from dl.$domain"

say "3. the device's rule set is saved onto the router: web (TCP 8080) and media (UDP 7000)"
device "$build/tools/homenet-demo/lumo_homenet_demo" save web:tcp:8080:8080 media:udp:7000:7000
if [ -f "$root/var/run/upnpd.pid" ] && kill -0 "$(cat "$root/var/run/upnpd.pid")" 2>/dev/null; then
  step_ok "the rule daemon upnpd runs (pid $(cat "$root/var/run/upnpd.pid")) and keeps the saved mappings"
fi

say "4. the remote-access relay sets its own rule: service orbitlink, device port 5000"
out=$(lumoportmap '--set-rules=orbitlink;5000;5000;tcp'); echo "$out"
relay=$(sed -n 's/^\[0\](5000 ,\([0-9-]*\), tcp) = success$/\1/p' <<<"$out")
if [ -n "$relay" ] && [ "$relay" != 5000 ]; then
  step_ok "router port 5000 is the router's own web port (miniupnpd refuses it), so the rule was moved to $relay"
fi

say "5. the router's table (miniupnpd, through upnpc)"
router_table

say "6. reachability from the internet: portcheckd reaches each rule's router port"
lumoportmap '--test-rules=8080;8080;tcp;7000;7000;udp;9000;9000;tcp'
left=$(in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t nat -S PREROUTING | grep -c -- '-A ' || true)
step_ok "redirect rules left in the device's nat table: $left"
reach 8080

say "7. the router restarts and forgets every mapping"
bash "$testbed" restart-router
router_table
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
router_table
reach 8080

say "8. done; the network is removed"
