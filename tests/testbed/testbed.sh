#!/bin/bash
# Simulated home network for the integration tests:
#
#   device (192.168.77.10) --- router (192.168.77.1 | 100.128.77.1) --- internet (100.128.77.2)
#
# The provider-NAT variant (LUMO_TESTBED_VARIANT=provider-nat) puts the provider's NAT between the
# router and the internet, as a modem-router or a carrier-grade NAT does:
#
#   device --- router (192.168.77.1 | 100.129.77.1) --- provider (100.129.77.254 | 100.128.77.1,
#   masquerading) --- internet (100.128.77.2)
#
# so the internet host sees the provider's address and the router's mappings are out of its reach.
#
# The dual-stack variant (LUMO_TESTBED_VARIANT=dual-stack) adds IPv6 with global documentation-range
# addresses on both sides: device 2001:db8:77::10, router 2001:db8:77::1 (link-local fe80::1, the
# device's IPv6 gateway) | 2001:db8:78::1, internet host 2001:db8:78::2. The router forwards IPv6
# without translation behind a default-drop firewall that only miniupnpd's pinholes open.
#
# Everything lives in three network namespaces; the host namespace is never
# touched (no host veths, routes or firewall rules). The router runs miniupnpd
# with UPnP IGD and NAT-PMP and masquerades the LAN towards the WAN.
#
# Usage: testbed.sh up|down|status|env|exec HOST CMD...
# Environment: LUMO_TESTBED_PREFIX (default "lumo") names the namespaces
# PREFIX-device, PREFIX-router, PREFIX-internet (and PREFIX-provider), so several testbeds coexist;
# LUMO_TESTBED_VARIANT ("", provider-nat or dual-stack) chooses the network at "up", and the other commands
# find it in the testbed's state.
set -Eeuo pipefail

PROG=${0##*/}
PREFIX=${LUMO_TESTBED_PREFIX:-lumo}

die() { echo "$PROG: $*" >&2; exit 1; }
note() { echo "$PROG: $*" >&2; }

# The prefix ends up in namespace names, file paths and the miniupnpd config:
# keep it to characters that cannot mean anything else there.
[[ $PREFIX =~ ^[a-z][a-z0-9]{0,15}$ ]] ||
    die "LUMO_TESTBED_PREFIX must be a lowercase letter followed by up to 15 lowercase letters or digits (got '$PREFIX')"

NS_DEVICE=$PREFIX-device
NS_ROUTER=$PREFIX-router
NS_INTERNET=$PREFIX-internet
NS_PROVIDER=$PREFIX-provider

# Interface names only need to be unique inside their namespace.
DEVICE_IF=eth0
ROUTER_LAN_IF=lan0
ROUTER_WAN_IF=wan0
INTERNET_IF=eth0

LAN_NET=192.168.77.0/24
DEVICE_IP=192.168.77.10
ROUTER_LAN_IP=192.168.77.1
# Outside 100.64.0.0/10 (shared address space), so miniupnpd treats it as a
# public address and allows port forwarding.
ROUTER_WAN_IP=100.128.77.1
INTERNET_IP=100.128.77.2
PREFIXLEN=24

IGD_HTTP_PORT=5000
IGD_URL=http://$ROUTER_LAN_IP:$IGD_HTTP_PORT/rootDesc.xml
NATPMP_PORT=5351
# PCP lifetime bounds (miniupnpd's defaults). NAT-PMP grants the lifetime a
# client asks for, however short, so expiry tests can use a few seconds.
MIN_LIFETIME=120
MAX_LIFETIME=86400

STATE_DIR=/run/lumo-testbed-$PREFIX
CONF=$STATE_DIR/miniupnpd.conf
PIDFILE=$STATE_DIR/miniupnpd.pid
LOGFILE=$STATE_DIR/miniupnpd.log
LEASEFILE=$STATE_DIR/miniupnpd.leases
ENVFILE=$STATE_DIR/testbed.env
# The router's configuration (reconfigure-router); "default" when the file is absent.
ROUTER_CONFIG_FILE=$STATE_DIR/router-config
ROUTER_CONFIGS="default igd-v1 secure-mode-off upnp-only natpmp-only deny-range"
# The device's router ports that the deny-range configuration refuses it.
DENIED_PORTS=18740-18749
VARIANT_FILE=$STATE_DIR/variant

# "up" builds the variant asked for; every other command works on the one that was built.
if [[ ${1:-} != up && -z ${LUMO_TESTBED_VARIANT+set} && -r $VARIANT_FILE ]]; then
    VARIANT=$(<"$VARIANT_FILE")
else
    VARIANT=${LUMO_TESTBED_VARIANT:-}
fi
case $VARIANT in
    ""|provider-nat|dual-stack) ;;
    *) die "LUMO_TESTBED_VARIANT must be empty, provider-nat or dual-stack (got '$VARIANT')" ;;
esac

ALL_NS=("$NS_DEVICE" "$NS_ROUTER" "$NS_INTERNET")
# The address the internet host sees for the home network.
PUBLIC_IP=$ROUTER_WAN_IP
if [[ $VARIANT == provider-nat ]]; then
    ALL_NS+=("$NS_PROVIDER")
    PROVIDER_INSIDE_IF=in0
    PROVIDER_OUTSIDE_IF=out0
    # The router's WAN is the provider's inside network; the provider holds the address the
    # router has on the plain testbed, so the internet side stays as it is.
    ROUTER_WAN_IP=100.129.77.1
    PROVIDER_INSIDE_IP=100.129.77.254
    PROVIDER_OUTSIDE_IP=100.128.77.1
    PUBLIC_IP=$PROVIDER_OUTSIDE_IP
fi
DEVICE_IP6=
ROUTER_LAN_IP6=
ROUTER_LAN_LL6=
ROUTER_WAN_IP6=
INTERNET_IP6=
if [[ $VARIANT == dual-stack ]]; then
    DEVICE_IP6=2001:db8:77::10
    ROUTER_LAN_IP6=2001:db8:77::1
    ROUTER_LAN_LL6=fe80::1
    ROUTER_WAN_IP6=2001:db8:78::1
    INTERNET_IP6=2001:db8:78::2
    LAN_NET6=2001:db8:77::/64
    ROUTER_IP6TABLES=${LUMO_TESTBED_ROUTER_IP6TABLES:-/usr/sbin/ip6tables-legacy}
fi

MINIUPNPD=${LUMO_TESTBED_MINIUPNPD:-/usr/sbin/miniupnpd}
# miniupnpd-iptables is linked against libip4tc, i.e. the legacy x_tables
# backend, so the router's tables must be built with iptables-legacy or
# miniupnpd would not see the chains.
ROUTER_IPTABLES=${LUMO_TESTBED_ROUTER_IPTABLES:-/usr/sbin/iptables-legacy}
# The device uses the same flavour; tests link root/sbin/iptables to this
# binary so the library's firewall commands see the INPUT_FIREWALL chain.
DEVICE_IPTABLES=${LUMO_TESTBED_DEVICE_IPTABLES:-/usr/sbin/iptables-legacy}
DEVICE_FW_CHAIN=INPUT_FIREWALL

READY_TIMEOUT=${LUMO_TESTBED_READY_TIMEOUT:-15}

usage() {
    cat <<EOF
Usage: $PROG COMMAND
  up                 build the network and start miniupnpd (does nothing if already up)
  down               remove namespaces, veths, processes and state (safe when nothing is up)
  status             show what exists; exit 0 when up and answering, 3 when down, 1 when partial
  env                print the names and addresses as KEY=value lines
  exec HOST CMD...   run CMD in namespace HOST (device, router, internet or provider)
  restart-router     restart miniupnpd with an empty mapping table, as a router reboot does
  reconfigure-router CONFIG
                     restart miniupnpd, empty, in another configuration (kept by restart-router):
                     default (UPnP IGD 2 and NAT-PMP, secure mode), igd-v1 (force_igd_desc_v1),
                     secure-mode-off, upnp-only, natpmp-only, deny-range (the device may not map
                     the router ports $DENIED_PORTS)
Environment: LUMO_TESTBED_PREFIX (default lumo), LUMO_TESTBED_VARIANT ("" or provider-nat), LUMO_TESTBED_DEVICE_IPTABLES, LUMO_TESTBED_ROUTER_IPTABLES, LUMO_TESTBED_MINIUPNPD,
  LUMO_TESTBED_READY_TIMEOUT (seconds, default 15)
EOF
}

print_env() {
    cat <<EOF
LUMO_TESTBED_PREFIX=$PREFIX
LUMO_TESTBED_VARIANT=$VARIANT
LUMO_TESTBED_PUBLIC_IP=$PUBLIC_IP
LUMO_TESTBED_NS_PROVIDER=$([[ $VARIANT == provider-nat ]] && echo "$NS_PROVIDER")
LUMO_TESTBED_DEVICE_IP6=$DEVICE_IP6
LUMO_TESTBED_ROUTER_LAN_IP6=$ROUTER_LAN_IP6
LUMO_TESTBED_ROUTER_LAN_LL6=$ROUTER_LAN_LL6
LUMO_TESTBED_ROUTER_WAN_IP6=$ROUTER_WAN_IP6
LUMO_TESTBED_INTERNET_IP6=$INTERNET_IP6
LUMO_TESTBED_NS_DEVICE=$NS_DEVICE
LUMO_TESTBED_NS_ROUTER=$NS_ROUTER
LUMO_TESTBED_NS_INTERNET=$NS_INTERNET
LUMO_TESTBED_DEVICE_IF=$DEVICE_IF
LUMO_TESTBED_DEVICE_IP=$DEVICE_IP
LUMO_TESTBED_ROUTER_LAN_IF=$ROUTER_LAN_IF
LUMO_TESTBED_ROUTER_LAN_IP=$ROUTER_LAN_IP
LUMO_TESTBED_ROUTER_WAN_IF=$ROUTER_WAN_IF
LUMO_TESTBED_ROUTER_WAN_IP=$ROUTER_WAN_IP
LUMO_TESTBED_INTERNET_IF=$INTERNET_IF
LUMO_TESTBED_INTERNET_IP=$INTERNET_IP
LUMO_TESTBED_PREFIXLEN=$PREFIXLEN
LUMO_TESTBED_LAN_NET=$LAN_NET
LUMO_TESTBED_IGD_URL=$IGD_URL
LUMO_TESTBED_NATPMP_PORT=$NATPMP_PORT
LUMO_TESTBED_DEVICE_IPTABLES=$DEVICE_IPTABLES
LUMO_TESTBED_ROUTER_IPTABLES=$ROUTER_IPTABLES
LUMO_TESTBED_DEVICE_FW_CHAIN=$DEVICE_FW_CHAIN
LUMO_TESTBED_STATE_DIR=$STATE_DIR
LUMO_TESTBED_MINIUPNPD_CONF=$CONF
LUMO_TESTBED_MINIUPNPD_LOG=$LOGFILE
LUMO_TESTBED_MINIUPNPD_LEASES=$LEASEFILE
LUMO_TESTBED_MINIUPNPD_PIDFILE=$PIDFILE
LUMO_TESTBED_ROUTER_CONFIG=$(router_config)
LUMO_TESTBED_DENIED_PORTS=$DENIED_PORTS
EOF
}

require_root() {
    [[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
}

require_tools() {
    local missing=() t
    for t in ip curl "$MINIUPNPD" "$ROUTER_IPTABLES" "$DEVICE_IPTABLES"; do
        command -v "$t" >/dev/null 2>&1 || missing+=("$t")
    done
    (( ${#missing[@]} == 0 )) || die "missing programs: ${missing[*]} (see tests/testbed/packages.txt)"
}

# Serialise every command that changes state: two concurrent "up"s must not
# both build. Locking the script itself leaves no lock file behind.
take_lock() {
    exec 9<"$0"
    flock 9
}

ns_exists() { [[ -e /run/netns/$1 ]]; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
rtr_ipt() { in_ns "$NS_ROUTER" "$ROUTER_IPTABLES" -w "$@"; }
dev_ipt() { in_ns "$NS_DEVICE" "$DEVICE_IPTABLES" -w "$@"; }

# Pid of our miniupnpd, if it runs: taken from its pid file and checked
# against the process itself so a recycled pid is never mistaken for it.
miniupnpd_pid() {
    local pid
    [[ -r $PIDFILE ]] || return 1
    read -r pid <"$PIDFILE" 2>/dev/null || return 1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    is_our_miniupnpd "$pid" || return 1
    echo "$pid"
}

is_our_miniupnpd() {
    local pid=$1 cmdline
    [[ -r /proc/$pid/cmdline ]] || return 1
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ $cmdline == *miniupnpd*" -f $CONF "* ]]
}

router_config() {
    local config=default
    if [[ -r $ROUTER_CONFIG_FILE ]]; then config=$(<"$ROUTER_CONFIG_FILE"); fi
    echo "$config"
}

natpmp_listens() {
    [[ -n $(in_ns "$NS_ROUTER" ss -Hlun "sport = :$NATPMP_PORT" 2>/dev/null) ]]
}

# The router answers as its configuration says it should: over UPnP, or (NAT-PMP only) on the
# NAT-PMP port.
router_answers() {
    if [[ $(router_config) == natpmp-only ]]; then natpmp_listens; else igd_answers; fi
}

igd_answers() {
    in_ns "$NS_DEVICE" curl -s -f -o /dev/null -m 2 "$IGD_URL" 2>/dev/null
}

is_healthy() {
    local ns
    for ns in "${ALL_NS[@]}"; do ns_exists "$ns" || return 1; done
    miniupnpd_pid >/dev/null || return 1
    router_answers
}

# ---- building -------------------------------------------------------------

make_namespaces() {
    local ns
    for ns in "${ALL_NS[@]}"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        if [[ $VARIANT == dual-stack ]]; then
            # Fixed addresses only: no router advertisements, no duplicate-address wait.
            in_ns "$ns" sysctl -q -w net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0 \
                net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 >/dev/null 2>&1 || true
            continue
        fi
        # IPv4 only: no router solicitations or DAD chatter, nothing
        # for miniupnpd's IPv6 side to pick up.
        in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
            >/dev/null 2>&1 || true
    done
}

make_links() {
    # Both ends are created inside namespaces, never in the host.
    ip -n "$NS_ROUTER" link add "$ROUTER_LAN_IF" type veth peer name "$DEVICE_IF" netns "$NS_DEVICE"
    if [[ $VARIANT == provider-nat ]]; then
        make_provider_links
    else
        ip -n "$NS_ROUTER" link add "$ROUTER_WAN_IF" type veth peer name "$INTERNET_IF" netns "$NS_INTERNET"
    fi

    ip -n "$NS_DEVICE" addr add "$DEVICE_IP/$PREFIXLEN" dev "$DEVICE_IF"
    ip -n "$NS_ROUTER" addr add "$ROUTER_LAN_IP/$PREFIXLEN" dev "$ROUTER_LAN_IF"
    ip -n "$NS_ROUTER" addr add "$ROUTER_WAN_IP/$PREFIXLEN" dev "$ROUTER_WAN_IF"
    ip -n "$NS_INTERNET" addr add "$INTERNET_IP/$PREFIXLEN" dev "$INTERNET_IF"

    ip -n "$NS_DEVICE" link set "$DEVICE_IF" up
    ip -n "$NS_ROUTER" link set "$ROUTER_LAN_IF" up
    ip -n "$NS_ROUTER" link set "$ROUTER_WAN_IF" up
    ip -n "$NS_INTERNET" link set "$INTERNET_IF" up

    ip -n "$NS_DEVICE" route add default via "$ROUTER_LAN_IP" dev "$DEVICE_IF"
    # The internet side knows only its own /24: the LAN stays unreachable
    # from there except through the router's mappings.
    if [[ $VARIANT == provider-nat ]]; then
        ip -n "$NS_ROUTER" route add default via "$PROVIDER_INSIDE_IP" dev "$ROUTER_WAN_IF"
    fi
    if [[ $VARIANT == dual-stack ]]; then
        make_ipv6_addresses
    fi
}

# Global addresses on both sides and routes without translation; the device's IPv6 gateway is
# the router's link-local address, as router advertisements give it.
make_ipv6_addresses() {
    ip -n "$NS_DEVICE" -6 addr add "$DEVICE_IP6/64" dev "$DEVICE_IF" nodad
    ip -n "$NS_ROUTER" -6 addr add "$ROUTER_LAN_IP6/64" dev "$ROUTER_LAN_IF" nodad
    ip -n "$NS_ROUTER" -6 addr add "$ROUTER_LAN_LL6/64" dev "$ROUTER_LAN_IF" nodad
    ip -n "$NS_ROUTER" -6 addr add "$ROUTER_WAN_IP6/64" dev "$ROUTER_WAN_IF" nodad
    ip -n "$NS_INTERNET" -6 addr add "$INTERNET_IP6/64" dev "$INTERNET_IF" nodad
    ip -n "$NS_DEVICE" -6 route add default via "$ROUTER_LAN_LL6" dev "$DEVICE_IF"
    ip -n "$NS_INTERNET" -6 route add "$LAN_NET6" via "$ROUTER_WAN_IP6" dev "$INTERNET_IF"
}

# The router's IPv6 side: forwarding, the LAN goes out, only answers and miniupnpd's pinholes
# (its chain MINIUPNPD of the ip6tables filter table) come in.
setup_router_firewall6() {
    local ipt=(in_ns "$NS_ROUTER" "$ROUTER_IP6TABLES" -w)
    in_ns "$NS_ROUTER" sysctl -q -w net.ipv6.conf.all.forwarding=1 >/dev/null
    "${ipt[@]}" -t filter -N MINIUPNPD
    "${ipt[@]}" -t filter -P FORWARD DROP
    "${ipt[@]}" -t filter -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    "${ipt[@]}" -t filter -A FORWARD -i "$ROUTER_LAN_IF" -o "$ROUTER_WAN_IF" -j ACCEPT
    "${ipt[@]}" -t filter -A FORWARD -i "$ROUTER_WAN_IF" ! -o "$ROUTER_WAN_IF" -j MINIUPNPD
}

# The provider between router and internet: it forwards and masquerades everything the router
# sends out, and nothing from the internet reaches the router's address.
make_provider_links() {
    ip -n "$NS_ROUTER" link add "$ROUTER_WAN_IF" type veth peer name "$PROVIDER_INSIDE_IF" netns "$NS_PROVIDER"
    ip -n "$NS_PROVIDER" link add "$PROVIDER_OUTSIDE_IF" type veth peer name "$INTERNET_IF" netns "$NS_INTERNET"
    ip -n "$NS_PROVIDER" addr add "$PROVIDER_INSIDE_IP/$PREFIXLEN" dev "$PROVIDER_INSIDE_IF"
    ip -n "$NS_PROVIDER" addr add "$PROVIDER_OUTSIDE_IP/$PREFIXLEN" dev "$PROVIDER_OUTSIDE_IF"
    ip -n "$NS_PROVIDER" link set "$PROVIDER_INSIDE_IF" up
    ip -n "$NS_PROVIDER" link set "$PROVIDER_OUTSIDE_IF" up
    in_ns "$NS_PROVIDER" sysctl -q -w net.ipv4.ip_forward=1 >/dev/null
    in_ns "$NS_PROVIDER" "$ROUTER_IPTABLES" -w -t nat -A POSTROUTING -o "$PROVIDER_OUTSIDE_IF" -j MASQUERADE
}

setup_router_firewall() {
    in_ns "$NS_ROUTER" sysctl -q -w net.ipv4.ip_forward=1 >/dev/null

    # Chains miniupnpd fills; names match upnp_*_chain in its config.
    rtr_ipt -t nat -N MINIUPNPD
    rtr_ipt -t nat -N MINIUPNPD-POSTROUTING
    rtr_ipt -t mangle -N MINIUPNPD
    rtr_ipt -t filter -N MINIUPNPD

    rtr_ipt -t nat -A PREROUTING -i "$ROUTER_WAN_IF" -j MINIUPNPD
    rtr_ipt -t mangle -A PREROUTING -i "$ROUTER_WAN_IF" -j MINIUPNPD
    # miniupnpd's own source rules come before the general masquerade.
    rtr_ipt -t nat -A POSTROUTING -o "$ROUTER_WAN_IF" -j MINIUPNPD-POSTROUTING
    rtr_ipt -t nat -A POSTROUTING -o "$ROUTER_WAN_IF" -j MASQUERADE

    # A home router: the LAN goes out, only answers and mapped ports come in.
    rtr_ipt -t filter -P FORWARD DROP
    rtr_ipt -t filter -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    rtr_ipt -t filter -A FORWARD -i "$ROUTER_LAN_IF" -o "$ROUTER_WAN_IF" -j ACCEPT
    rtr_ipt -t filter -A FORWARD -i "$ROUTER_WAN_IF" ! -o "$ROUTER_WAN_IF" -j MINIUPNPD
}

setup_device_firewall() {
    dev_ipt -t filter -N "$DEVICE_FW_CHAIN"
    dev_ipt -t filter -A INPUT -j "$DEVICE_FW_CHAIN"
}

# The IPv6 lines of miniupnpd's configuration (none on the IPv4-only networks).
miniupnpd_ipv6_conf() {
    [[ $VARIANT == dual-stack ]] || return 0
    printf 'ext_ifname6=%s\n' "$ROUTER_WAN_IF"
}

write_miniupnpd_conf() {
    local uuid h config upnp=yes natpmp=yes secure=yes extra= deny=
    config=$(router_config)
    case $config in
        igd-v1) extra="force_igd_desc_v1=yes" ;;
        secure-mode-off) secure=no ;;
        upnp-only) natpmp=no ;;
        natpmp-only) upnp=no ;;
        deny-range) deny="deny $DENIED_PORTS $DEVICE_IP/32 1-65535" ;;
    esac
    # Stable per prefix, so a test sees the same device UUID on every run.
    h=$(printf '%s' "lumo-testbed-$PREFIX" | md5sum)
    uuid="${h:0:8}-${h:8:4}-${h:12:4}-${h:16:4}-${h:20:12}"
    cat >"$CONF.tmp" <<EOF
# Written by $PROG for testbed "$PREFIX"; removed by "$PROG down".
ext_ifname=$ROUTER_WAN_IF
listening_ip=$ROUTER_LAN_IF
http_port=$IGD_HTTP_PORT
enable_upnp=$upnp
enable_natpmp=$natpmp
# Clients may map ports only to their own address, as on most home routers.
secure_mode=$secure
$extra
# The uptime and NAT-PMP epoch are miniupnpd's own, so a restart shows as a router reboot.
system_uptime=no
notify_interval=30
clean_ruleset_interval=600
uuid=$uuid
lease_file=$LEASEFILE
min_lifetime=$MIN_LIFETIME
max_lifetime=$MAX_LIFETIME
upnp_forward_chain=MINIUPNPD
upnp_nat_chain=MINIUPNPD
upnp_nat_postrouting_chain=MINIUPNPD-POSTROUTING
$(miniupnpd_ipv6_conf)
# Any port, low ones included (a storage device serves 80, 443, 21...),
# but only towards the LAN.
$deny
allow 1-65535 $LAN_NET 1-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    mv -f "$CONF.tmp" "$CONF"
}

start_miniupnpd() {
    local waited=0 pid
    : >"$LEASEFILE"
    : >"$LOGFILE"
    # -d keeps it in the foreground so its log goes to our file; setsid and
    # the redirections detach it from the caller's terminal and pipes.
    # -4: IPv4 only (no ip6tables chains needed).
    (
        # Every other inherited descriptor goes: the lock on this script
        # would otherwise be held for the daemon's lifetime, and a caller's
        # pipe (ctest, a harness) would never see end of file.
        for fd in "/proc/$BASHPID/fd"/*; do
            fd=${fd##*/}
            if (( fd > 2 )); then eval "exec $fd>&-"; fi
        done
        exec ip netns exec "$NS_ROUTER" setsid "$MINIUPNPD" -d $([[ $VARIANT == dual-stack ]] || echo -4) -f "$CONF" -P "$PIDFILE" \
            </dev/null >>"$LOGFILE" 2>&1
    ) &
    local started=$!

    while :; do
        if pid=$(miniupnpd_pid) && router_answers; then
            note "miniupnpd (pid $pid, configuration $(router_config)) answers"
            return 0
        fi
        if ! kill -0 "$started" 2>/dev/null; then
            note "miniupnpd exited at start; last log lines:"
            tail -n 20 "$LOGFILE" >&2 || true
            return 1
        fi
        if (( waited >= READY_TIMEOUT * 10 )); then
            note "miniupnpd did not answer within ${READY_TIMEOUT}s; last log lines:"
            tail -n 20 "$LOGFILE" >&2 || true
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

cmd_up() {
    require_root
    require_tools
    take_lock
    if is_healthy; then
        note "testbed '$PREFIX' is already up"
        return 0
    fi
    # Whatever is left of an earlier, broken run goes first.
    teardown
    mkdir -m 0755 "$STATE_DIR"
    printf '%s' "$VARIANT" >"$VARIANT_FILE"
    trap 'note "up failed; removing what was built"; teardown' ERR
    make_namespaces
    make_links
    setup_router_firewall
    [[ $VARIANT != dual-stack ]] || setup_router_firewall6
    setup_device_firewall
    write_miniupnpd_conf
    start_miniupnpd || { teardown; die "miniupnpd did not start"; }
    print_env >"$ENVFILE.tmp" && mv -f "$ENVFILE.tmp" "$ENVFILE"
    trap - ERR
    note "testbed '$PREFIX' is up (env: $ENVFILE)"
}

# ---- removing -------------------------------------------------------------

# Ends every process in the namespace (miniupnpd, listeners a test left
# behind): a namespace with a live process would survive "ip netns del".
kill_ns_processes() {
    local ns=$1 pids i
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [[ -n $pids ]] || return 0
        sleep 0.1
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
}

# Ends our miniupnpd, if it runs: SIGTERM, then SIGKILL after 5 s.
stop_miniupnpd() {
    local pid i
    pid=$(miniupnpd_pid) || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        is_our_miniupnpd "$pid" || return 0
        sleep 0.1
    done
    if is_our_miniupnpd "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
}

teardown() {
    local ns
    # Every namespace of either variant: the one left may have been built as the other.
    local every=("$NS_DEVICE" "$NS_ROUTER" "$NS_INTERNET" "$NS_PROVIDER")
    for ns in "${every[@]}"; do
        if ns_exists "$ns"; then kill_ns_processes "$ns"; fi
    done
    # A miniupnpd whose namespace was already deleted by hand still runs.
    stop_miniupnpd
    # Deleting a namespace destroys the veths in it, and with them their peers.
    for ns in "${every[@]}"; do
        if ns_exists "$ns"; then ip netns del "$ns"; fi
    done
    rm -rf -- "$STATE_DIR"
    return 0
}

# A router reboot: miniupnpd stops, every mapping (its rules and its lease file) is gone, and it
# starts again with its NAT-PMP epoch back at 0.
cmd_restart_router() {
    require_root
    take_lock
    is_healthy || die "testbed '$PREFIX' is not up"
    restart_empty
    note "router of testbed '$PREFIX' restarted with an empty table"
}

# The router in another configuration, with an empty table.
cmd_reconfigure_router() {
    local config=${1:-}
    require_root
    [[ " $ROUTER_CONFIGS " == *" $config "* ]] || die "unknown router configuration '$config' ($ROUTER_CONFIGS)"
    take_lock
    [[ -d $STATE_DIR ]] && miniupnpd_pid >/dev/null || die "testbed '$PREFIX' is not up"
    stop_miniupnpd
    printf '%s' "$config" >"$ROUTER_CONFIG_FILE"
    write_miniupnpd_conf
    restart_empty
    note "router of testbed '$PREFIX' runs configuration $config with an empty table"
}

restart_empty() {
    stop_miniupnpd
    rtr_ipt -t nat -F MINIUPNPD
    rtr_ipt -t nat -F MINIUPNPD-POSTROUTING
    rtr_ipt -t mangle -F MINIUPNPD
    rtr_ipt -t filter -F MINIUPNPD
    if [[ $VARIANT == dual-stack ]]; then in_ns "$NS_ROUTER" "$ROUTER_IP6TABLES" -w -t filter -F MINIUPNPD; fi
    start_miniupnpd || die "miniupnpd did not start again"
}

cmd_down() {
    require_root
    take_lock
    teardown
    note "testbed '$PREFIX' is down"
}

# ---- inspecting -----------------------------------------------------------

cmd_status() {
    require_root
    local ns present=0 pid state
    for ns in "${ALL_NS[@]}"; do
        if ns_exists "$ns"; then
            echo "namespace $ns: present"
            present=$((present + 1))
        else
            echo "namespace $ns: absent"
        fi
    done
    if pid=$(miniupnpd_pid); then
        echo "miniupnpd: running (pid $pid)"
        present=$((present + 1))
    else
        echo "miniupnpd: not running"
    fi
    if (( present == 0 )) && [[ ! -e $STATE_DIR ]]; then
        echo "testbed '$PREFIX': down"
        return 3
    fi
    if is_healthy; then state=up; else state=partial; fi
    echo "igd: $IGD_URL $([[ $state == up ]] && echo answers || echo "does not answer")"
    echo "testbed '$PREFIX': $state"
    [[ $state == up ]]
}

cmd_exec() {
    require_root
    (( $# >= 2 )) || die "usage: $PROG exec device|router|internet|provider CMD..."
    local host=$1 ns
    shift
    case $host in
        device) ns=$NS_DEVICE ;;
        router) ns=$NS_ROUTER ;;
        internet) ns=$NS_INTERNET ;;
        provider) ns=$NS_PROVIDER ;;
        *) die "unknown host '$host' (device, router, internet or provider)" ;;
    esac
    ns_exists "$ns" || die "namespace $ns does not exist (run '$PROG up')"
    exec ip netns exec "$ns" "$@"
}

case ${1:-} in
    up) cmd_up ;;
    down) cmd_down ;;
    status) cmd_status ;;
    env) print_env ;;
    exec) shift; cmd_exec "$@" ;;
    restart-router) cmd_restart_router ;;
    reconfigure-router) shift; cmd_reconfigure_router "$@" ;;
    -h|--help|help) usage ;;
    *) usage >&2; exit 2 ;;
esac
