# The simulated home network with the device maker's servers, for the main job and the command's
# tests on it. Sourced by bash with `top` (the repository) and `build` (a build tree) set:
#
#   homenet_up         builds the network, lays out the device's root with the library installed
#                      as on a device, starts DNS, HTTP (external address, UPnP router database)
#                      and portcheckd on the internet host and a web server on the device
#   device CMD...      runs CMD on the device with the library's root and resolver
#   lumoportmap ARG... the installed command on the device
#   router_table       miniupnpd's mappings, one per line, through upnpc
#   router_ports       the router's mappings to the device, "PROTO PORT" sorted
#   rule_ports         the rule file's enabled rules as the router should hold them, the same way
#   router_maps PORT   true when the router forwards that port (read from the router: quick)
#   homenet_down       stops everything and removes the network (also on exit)
#
# LUMO_TESTBED_PREFIX names the network (default lumodemo); LUMO_TESTBED_VARIANT=provider-nat puts
# the provider's NAT between the router and the internet host. After homenet_down, another
# homenet_up builds a fresh network with a fresh device root.

export LUMO_TESTBED_PREFIX=${LUMO_TESTBED_PREFIX:-lumodemo}
testbed="$top/tests/testbed/testbed.sh"
domain=lumodemo.test
homenet_new_work() {
  work=$(mktemp -d /tmp/lumo-homenet-XXXXXX)
  root="$work/root"
  log="$work/lumoportmap.log"
}
homenet_new_work
homenet_pids=()

homenet_down() {
  local p f
  for f in "$root/var/run/upnpd.pid" "$root/var/run/natpmpd.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  for p in "${homenet_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  homenet_pids=()
  bash "$testbed" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap homenet_down EXIT

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The device's resolver configuration is bound over the system's for each of its programs, as
# `ip netns exec` does with /etc/netns, so names are looked up at the internet host's DNS server
# and nowhere else; no proxy of the environment is used.
device() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
    LUMO_PF_ROOT="$root" LUMO_PF_LOG_FILE="$log" \
    bash -c 'mount --bind "$0/etc/resolv.conf" /etc/resolv.conf && mount --bind "$0/etc/hosts" /etc/hosts && exec "$@"' \
    "$root" "$@"
}
lumoportmap() { device "$root/usr/bin/lumoportmap" "$@"; }
router_table() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" upnpc -u "$LUMO_TESTBED_IGD_URL" -l 2>/dev/null | grep -E '^ *[0-9]+ (TCP|UDP)' || true
}
router_ports() {
  router_table | grep -- "->$LUMO_TESTBED_DEVICE_IP:" | awk '{ split($3, a, "->"); print $2, a[1] + 0 }' | sort
}
rule_ports() {
  [ -f "$root/etc/portforward/rule.conf" ] || return 0
  awk -F'"' 'function out(  n, i, p) {
      if (on == "1") { n = split(ports, p, /, */); for (i = 1; i <= n; i++) print toupper(proto), p[i] + 0 }
      on = "" }
    /^\[/ { out() } /^enabled=/ { on = $2 } /^r_port=/ { ports = $2 } /^protocol name=/ { proto = $2 }
    END { out() }' "$root/etc/portforward/rule.conf" | sort
}
router_maps() {
  in_ns "$LUMO_TESTBED_NS_ROUTER" "$LUMO_TESTBED_ROUTER_IPTABLES" -w -t nat -S MINIUPNPD 2>/dev/null |
    grep -q -- "--dport $1 "
}
# The body of hello.txt fetched from the internet host through the router's WAN port, or nothing.
fetch_from_internet() { in_ns "$LUMO_TESTBED_NS_INTERNET" curl -s -m 3 "http://$wan:$1/hello.txt" || true; }
# The same over IPv6, straight to the device's global address (dual-stack network only).
fetch6_from_internet() {
  in_ns "$LUMO_TESTBED_NS_INTERNET" curl -s -m 2 "http://[$LUMO_TESTBED_DEVICE_IP6]:$1/hello.txt" || true
}

# The device's root as scripts/make-device-root.sh lays it out for a user's own programs.
homenet_layout_root() {
  LUMO_TESTBED_INTERNET_IP="$far" LUMO_TESTBED_DEVICE_IPTABLES="$LUMO_TESTBED_DEVICE_IPTABLES" \
    LUMO_DEVICE_DOMAIN="$domain" bash "$top/scripts/make-device-root.sh" "$root" "$build" >/dev/null
}

# The maker's servers on the internet host. The UPnP router database names the testbed's router
# by what miniupnpd says of itself, with a rule limit of 64.
homenet_far_side() {
  local desc
  desc=$(in_ns "$LUMO_TESTBED_NS_DEVICE" curl -s -m 3 "$LUMO_TESTBED_IGD_URL")
  field() { grep -o "<$1>[^<]*" <<<"$desc" | head -n 1 | sed "s:<$1>::"; }
  brand=$(field manufacturer); model=$(field modelName); version=$(field modelNumber)
  mkdir -p "$work/far"
  printf '[%s/%s/%s]\nsupport="yes"\nsupport_change_port="yes"\nmax="64"\n' "$brand" "$model" "$version" \
    > "$work/far/router_upnp.db"
  in_ns "$LUMO_TESTBED_NS_INTERNET" dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address="$far" \
    --address="/$domain/$far" --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
  homenet_pids+=($!)
  in_ns "$LUMO_TESTBED_NS_INTERNET" python3 "$top/tools/homenet-demo/farside.py" "$far" 8081 "$work/far" \
    2>"$work/farside.log" &
  homenet_pids+=($!)
  in_ns "$LUMO_TESTBED_NS_INTERNET" "$root/usr/sbin/portcheckd" --listen "$far" --port 82 2>"$work/portcheckd.log" &
  homenet_pids+=($!)
  # A web server on the device, for traffic from the internet.
  echo "hello from the device" > "$work/hello.txt"
  in_ns "$LUMO_TESTBED_NS_DEVICE" python3 -m http.server 8080 --bind "$LUMO_TESTBED_DEVICE_IP" \
    --directory "$work" >/dev/null 2>&1 &
  homenet_pids+=($!)
  if [ -n "${LUMO_TESTBED_DEVICE_IP6:-}" ]; then
    in_ns "$LUMO_TESTBED_NS_DEVICE" python3 -m http.server 8080 --bind "$LUMO_TESTBED_DEVICE_IP6" \
      --directory "$work" >/dev/null 2>&1 &
    homenet_pids+=($!)
  fi
  local i
  for ((i = 0; i < 50; i++)); do
    in_ns "$LUMO_TESTBED_NS_INTERNET" curl -s -m 1 "http://$far:8081/ip" >/dev/null && return 0
    sleep 0.1
  done
  echo "the internet host's HTTP server did not start" >&2
  return 1
}

homenet_up() {
  # A network of this name left by an earlier run that was killed would bring its router's old
  # mappings along: start from a fresh one.
  bash "$testbed" down >/dev/null 2>&1 || true
  [ -d "$work" ] || homenet_new_work
  bash "$testbed" up
  eval "$(bash "$testbed" env)"
  wan=$LUMO_TESTBED_ROUTER_WAN_IP
  far=$LUMO_TESTBED_INTERNET_IP
  homenet_layout_root
  homenet_far_side
}
