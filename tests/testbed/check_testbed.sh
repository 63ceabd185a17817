#!/bin/bash
# End-to-end check of the simulated home network: builds it, drives miniupnpd
# over UPnP IGD and NAT-PMP, sends traffic through the mappings and removes
# everything again, verifying the host namespace is left as it was.
#
# Runs on its own prefix (LUMO_TESTBED_CHECK_PREFIX, default "lumochk") so it
# never disturbs a testbed someone is using. Exits non-zero on any failure.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TESTBED=$HERE/testbed.sh
P=${LUMO_TESTBED_CHECK_PREFIX:-lumochk}
P2=${P}b

if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null 2>&1 || ! unshare --net true 2>/dev/null; then
    echo "skipped: needs root and ip netns"
    exit 0
fi

missing=()
for t in ip curl python3 upnpc natpmpc iptables-legacy /usr/sbin/miniupnpd flock setsid timeout; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
if (( ${#missing[@]} )); then
    echo "FAIL - missing programs: ${missing[*]} (install the packages in $HERE/packages.txt)"
    echo "0 passed, 1 failed"
    exit 1
fi

PASSED=0
FAILED=0
WORK=$(mktemp -d /tmp/lumo-testbed-check.XXXXXX)
TOKEN=lumo-testbed-$RANDOM$RANDOM
echo "$TOKEN" >"$WORK/token.txt"

cleanup() {
    LUMO_TESTBED_PREFIX=$P2 "$TESTBED" down >/dev/null 2>&1
    LUMO_TESTBED_PREFIX=$P "$TESTBED" down >/dev/null 2>&1
    rm -rf -- "$WORK"
}
trap cleanup EXIT

# check NAME CMD...: runs CMD, counts and prints the result.
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok - $name"
        PASSED=$((PASSED + 1))
    else
        echo "FAIL - $name"
        FAILED=$((FAILED + 1))
    fi
}

tb() { LUMO_TESTBED_PREFIX=$P "$TESTBED" "$@"; }
tb2() { LUMO_TESTBED_PREFIX=$P2 "$TESTBED" "$@"; }
# Every network client is bounded: a dead peer must fail the check, not hang it.
on() { local host=$1; shift; timeout 20 "$TESTBED" exec "$host" "$@"; }
dev() { LUMO_TESTBED_PREFIX=$P on device "$@"; }
inet() { LUMO_TESTBED_PREFIX=$P on internet "$@"; }
rtr() { LUMO_TESTBED_PREFIX=$P on router "$@"; }

# What the host namespace looks like; counters are dropped because host
# traffic moves them.
host_snapshot() {
    ip -br link | awk '{print $1}'
    ip route
    ip -6 route 2>/dev/null
    iptables-legacy-save 2>/dev/null | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'
    if command -v iptables-nft-save >/dev/null 2>&1; then
        iptables-nft-save 2>/dev/null | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'
    fi
    sysctl -n net.ipv4.ip_forward
}

our_namespaces() { ip netns list | awk '{print $1}' | grep -E "^$1-(device|router|internet)$"; }
count_namespaces() { our_namespaces "$1" | wc -l; }
our_miniupnpd() { pgrep -f -- "miniupnpd .*-f /run/lumo-testbed-$1/miniupnpd.conf"; }
our_web_servers() { pgrep -f -- "python3 -m http.server [0-9]+ --bind [0-9.]+ --directory $WORK\$"; }

expect_rc() { local want=$1 got; shift; "$@" >/dev/null 2>&1; got=$?; [[ $got == "$want" ]] || { echo "  exit $got, expected $want: $*"; return 1; }; }
host_unchanged() { [[ $(host_snapshot) == "$BASELINE" ]] || { diff <(echo "$BASELINE") <(host_snapshot) | sed 's/^/  /'; return 1; }; }
nothing_left() {
    local p
    for p in "$@"; do
        [[ -z $(our_namespaces "$p") ]] || { echo "  namespaces left: $(our_namespaces "$p" | tr '\n' ' ')"; return 1; }
        [[ -z $(our_miniupnpd "$p") ]] || { echo "  miniupnpd left: $(our_miniupnpd "$p")"; return 1; }
        [[ ! -e /run/lumo-testbed-$p ]] || { echo "  state dir left: /run/lumo-testbed-$p"; return 1; }
    done
    [[ -z $(our_web_servers) ]] || { echo "  web servers left: $(our_web_servers | tr '\n' ' ')"; return 1; }
}

# Web server serving $WORK in a namespace; returns when it answers locally.
start_web() {
    local host=$1 ip=$2 port=$3 log=$4 i
    # setsid -f: nobody here waits for it, "down" ends it with the namespace.
    LUMO_TESTBED_PREFIX=$P setsid -f "$TESTBED" exec "$host" \
        python3 -m http.server "$port" --bind "$ip" --directory "$WORK" </dev/null >"$log" 2>&1
    for ((i = 0; i < 50; i++)); do
        on_prefix_fetch "$host" "http://$ip:$port/token.txt" >/dev/null && return 0
        sleep 0.1
    done
    echo "  web server on $ip:$port did not start"
    return 1
}
on_prefix_fetch() { LUMO_TESTBED_PREFIX=$P on "$1" curl -s -f -m 3 "$2"; }
reachable_from_internet() { [[ $(on_prefix_fetch internet "http://100.128.77.1:$1/token.txt") == "$TOKEN" ]]; }
unreachable_from_internet() { ! on_prefix_fetch internet "http://100.128.77.1:$1/token.txt" >/dev/null; }
reachable_from_router() { [[ $(on_prefix_fetch router "http://192.168.77.10:$1/token.txt") == "$TOKEN" ]]; }
unreachable_from_router() { ! on_prefix_fetch router "http://192.168.77.10:$1/token.txt" >/dev/null; }
wait_unreachable_from_internet() {
    local port=$1 limit=$2 i
    for ((i = 0; i < limit * 2; i++)); do
        unreachable_from_internet "$port" && return 0
        sleep 0.5
    done
    return 1
}

output_has() { local pattern=$1; shift; local out; out=$("$@" 2>&1); grep -Eq -- "$pattern" <<<"$out" || { echo "  no /$pattern/ in output of: $*"; tail -n 8 <<<"$out" | sed 's/^/  | /'; return 1; }; }
output_lacks() { local pattern=$1; shift; local out; out=$("$@" 2>&1); ! grep -Eq -- "$pattern" <<<"$out" || { echo "  unexpected /$pattern/ in output of: $*"; return 1; }; }

BASELINE=$(host_snapshot)

# Leftovers of an interrupted earlier check would skew the counts below.
tb down >/dev/null 2>&1
tb2 down >/dev/null 2>&1

echo "# down when nothing is up"
check "down with nothing up succeeds" expect_rc 0 tb down
check "down again succeeds" expect_rc 0 tb down
check "status reports down (exit 3)" expect_rc 3 tb status
check "host namespace unchanged" host_unchanged

echo "# up, twice"
check "up succeeds" expect_rc 0 tb up
PID1=$(our_miniupnpd "$P")
check "up again succeeds" expect_rc 0 tb up
check "three namespaces, each once" test "$(count_namespaces "$P")" = 3
check "one miniupnpd, the same after the second up" test "$(our_miniupnpd "$P")" = "$PID1"
check "status reports up (exit 0)" expect_rc 0 tb status
check "env names the namespaces" output_has "^LUMO_TESTBED_NS_ROUTER=$P-router$" tb env
check "env file in the state dir matches env" test "$(cat "/run/lumo-testbed-$P/testbed.env")" = "$(tb env)"
check "host namespace unchanged while up" host_unchanged

echo "# addressing and NAT"
check "device address and default route" output_has "^default via 192.168.77.1 dev eth0" dev ip route
check "ip_forward on in the router" output_has '^1$' rtr cat /proc/sys/net/ipv4/ip_forward
check "internet has no route to the LAN" output_lacks '192\.168\.77' inet ip route
start_web internet 100.128.77.2 9000 "$WORK/internet-web.log"
check "device reaches the internet" test "$(on_prefix_fetch device http://100.128.77.2:9000/token.txt)" = "$TOKEN"
check "internet sees the router's WAN address (masquerade)" grep -q '^100\.128\.77\.1 - ' "$WORK/internet-web.log"
check "router chains miniupnpd uses (legacy iptables)" output_has '^-A POSTROUTING -o wan0 -j MINIUPNPD-POSTROUTING' rtr iptables-legacy -t nat -S
check "router forwards WAN traffic through MINIUPNPD" output_has '^-A FORWARD -i wan0 ! -o wan0 -j MINIUPNPD' rtr iptables-legacy -S FORWARD

echo "# device firewall chain"
start_web device 192.168.77.10 8080 "$WORK/device-web.log"
check "INPUT jumps to INPUT_FIREWALL" output_has '^-A INPUT -j INPUT_FIREWALL$' dev iptables-legacy -S INPUT
check "router reaches the device listener" reachable_from_router 8080
dev iptables-legacy -w -A INPUT_FIREWALL -p tcp --dport 8080 -j REJECT --reject-with tcp-reset
check "a rule in INPUT_FIREWALL takes effect" unreachable_from_router 8080
dev iptables-legacy -w -F INPUT_FIREWALL
check "flushing INPUT_FIREWALL restores access" reachable_from_router 8080

echo "# UPnP IGD"
check "upnpc -l finds the IGD" output_has '^Found valid IGD : http://192\.168\.77\.1:5000/' dev upnpc -l
check "external address is 100.128.77.1" output_has '^ExternalIPAddress = 100\.128\.77\.1$' dev upnpc -l
check "description URL answers" expect_rc 0 dev curl -s -f -o /dev/null http://192.168.77.1:5000/rootDesc.xml
check "port not reachable before a mapping" unreachable_from_internet 8080
check "upnpc -a maps 8080" output_has 'external 100\.128\.77\.1:8080 TCP is redirected to internal 192\.168\.77\.10:8080' \
    dev upnpc -a 192.168.77.10 8080 8080 TCP
check "mapping listed" output_has '^ *[0-9]+ TCP +8080->192\.168\.77\.10:8080' dev upnpc -l
check "internet reaches the device through the mapping" reachable_from_internet 8080
check "upnpc -d removes 8080" output_has 'UPNP_DeletePortMapping\(\) returned : 0' dev upnpc -d 8080 TCP
check "port not reachable after removal" unreachable_from_internet 8080
check "secure mode refuses a mapping to another host" output_has 'AddPortMapping\(8090, 8090, 192\.168\.77\.99\) failed' \
    dev upnpc -a 192.168.77.99 8090 8090 TCP
check "refused mapping not listed" output_lacks '8090->' dev upnpc -l
check "low ports may be mapped" output_has 'external 100\.128\.77\.1:80 TCP is redirected' dev upnpc -a 192.168.77.10 80 80 TCP
dev upnpc -d 80 TCP >/dev/null 2>&1

echo "# NAT-PMP"
start_web device 192.168.77.10 8081 "$WORK/device-web-8081.log"
check "natpmpc reports the public address" output_has '^Public IP address : 100\.128\.77\.1$' dev natpmpc -g 192.168.77.1
check "natpmpc maps 8081 for 60 s" output_has '^Mapped public port 8081 protocol TCP to local port 8081 lif?e?time 60$' \
    dev natpmpc -g 192.168.77.1 -a 8081 8081 tcp 60
check "internet reaches the device through the NAT-PMP mapping" reachable_from_internet 8081
check "natpmpc lifetime 0 removes it" expect_rc 0 dev natpmpc -g 192.168.77.1 -a 8081 8081 tcp 0
check "port not reachable after NAT-PMP removal" unreachable_from_internet 8081
check "a 2 s NAT-PMP lifetime is granted as asked" output_has 'to local port 8081 lif?e?time 2$' \
    dev natpmpc -g 192.168.77.1 -a 8081 8081 tcp 2
check "the short mapping expires" wait_unreachable_from_internet 8081 10

echo "# repair and coexistence"
kill "$(our_miniupnpd "$P")" 2>/dev/null
for ((i = 0; i < 50; i++)); do [[ -z $(our_miniupnpd "$P") ]] && break; sleep 0.1; done
check "status reports partial without miniupnpd (exit 1)" expect_rc 1 tb status
check "up rebuilds a broken testbed" expect_rc 0 tb up
check "rebuilt testbed answers" output_has '^ExternalIPAddress = 100\.128\.77\.1$' dev upnpc -l
check "a second prefix comes up beside it" expect_rc 0 tb2 up
check "second testbed answers" output_has '^ExternalIPAddress = 100\.128\.77\.1$' \
    env LUMO_TESTBED_PREFIX="$P2" timeout 20 "$TESTBED" exec device upnpc -l
check "first testbed still up" expect_rc 0 tb status
check "down of the second prefix succeeds" expect_rc 0 tb2 down
check "first testbed survives the second's down" expect_rc 0 tb status

echo "# down, twice"
check "down succeeds" expect_rc 0 tb down
check "down again succeeds" expect_rc 0 tb down
check "status reports down after down (exit 3)" expect_rc 3 tb status
check "no namespace, process or state dir left" nothing_left "$P" "$P2"
check "host namespace as before" host_unchanged

echo "$PASSED passed, $FAILED failed"
(( FAILED == 0 ))
