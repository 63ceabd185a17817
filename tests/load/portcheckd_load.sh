#!/bin/bash
# Load test of portcheckd on loopback: ROUNDS rounds of 200 clients at once, each from its own
# address and network (127.N.M.1) asking for 125 ports (100 TCP, 25 UDP), plus one client that
# floods 50 requests at once. Then one round in which 128 addresses of one network (127.4.0.x)
# first ask for 4 requests each of 125 ports whose SYNs are dropped. Checks that every
# well-behaved client gets every port in every round, that the flood and the attacking network
# are cut down to their share, that the server's descriptors stay within its limits and that its
# memory stays flat from round to round. Bounded: each round at most 60 s.
#
# Usage: tests/load/portcheckd_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
pcd=$build/tools/portcheckd/portcheckd
load=$build/tools/portcheckd/portcheck_load
[[ -x $pcd && -x $load ]] || { echo "build portcheckd and portcheck_load first ($pcd, $load)" >&2; exit 2; }

clients=200 ports=125 flood=50 attackers=128
max_conn=512 max_probes=1024 max_network=16
work=$(mktemp -d)
log=$work/portcheckd.log
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
    rm -rf -- "$work"
}
trap cleanup EXIT

# The server on a random high loopback port; another one if that port is taken.
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 10000))
    "$pcd" --listen 127.0.0.1 --port "$port" --max-connections "$max_conn" --max-probes "$max_probes" 2>"$log" &
    pid=$!
    for _ in $(seq 50); do
        grep -q listening "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q listening "$log" && break
    wait "$pid" 2>/dev/null || true
    pid=
done
[[ -n $pid ]] || { cat "$log" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }

echo "portcheckd pid $pid on 127.0.0.1:$port; rss at start $(rss) kB"
failed=0
declare -a rss_after
for round in $(seq "$rounds"); do
    peak_fds=0 peak_rss=0
    timeout 60 "$load" "$port" "$clients" "$ports" 30000 30000 "$flood" >"$work/round.out" &
    lpid=$!
    while kill -0 "$lpid" 2>/dev/null; do
        f=$(fds); r=$(rss)
        (( f > peak_fds )) && peak_fds=$f
        (( r > peak_rss )) && peak_rss=$r
        sleep 0.05
    done
    status=0; wait "$lpid" || status=$?
    sleep 1.5  # the flood's and the last requests' UDP repeats end
    rss_after[$round]=$(rss)
    echo "round $round: $(cat "$work/round.out") | server peak fds=$peak_fds peak rss=${peak_rss} kB rss after=${rss_after[$round]} kB"
    (( status == 0 )) || { echo "round $round: not every client got every port (status $status)"; failed=1; }
    # A request holds its connection's descriptor or its own UDP socket, a probe one more.
    (( peak_fds <= 2 * max_conn + max_probes + 16 )) || { echo "round $round: descriptors above the limits"; failed=1; }
done

flood_served=$(grep -c 'client 127.3.0.1: ' "$log" || true)
flood_refusals=$(grep 'client 127.3.0.1 refused' "$log" | head -3 || true)
echo "flood client 127.3.0.1: $flood_served of $((flood * rounds)) requests served (at most 4 at once)"
echo "$flood_refusals"
# At most four at once per round: the rest were cut off.
(( flood_served <= 4 * rounds )) || { echo "the flood got more than its share"; failed=1; }
served=$(grep -c 'client 127\.[12]\.[0-9]*\.[0-9]*: [0-9]' "$log" || true)
echo "well-behaved requests served: $served of $((clients * rounds))"
(( served == clients * rounds )) || failed=1

# Many addresses of one network, each with every request it may have, all probes dropped: the
# network gets its share of slots, the well-behaved clients are all served meanwhile.
timeout 60 "$load" "$port" "$clients" "$ports" 30000 30000 0 "$attackers" >"$work/attack.out" &
lpid=$!
peak_fds=0
while kill -0 "$lpid" 2>/dev/null; do
    f=$(fds); (( f > peak_fds )) && peak_fds=$f
    sleep 0.05
done
status=0; wait "$lpid" || status=$?
echo "attack round: $(cat "$work/attack.out") | server peak fds=$peak_fds"
(( status == 0 )) || { echo "attack round: not every client got every port (status $status)"; failed=1; }
(( peak_fds <= 2 * max_conn + max_probes + 16 )) || { echo "attack round: descriptors above the limits"; failed=1; }
# The attack's requests end by the request time-out (30 s) plus a probe's (3 s).
for _ in $(seq 80); do
    grep -q 'client 127\.4\.0\.[0-9]*: ' "$log" && (( $(grep -c 'client 127\.4\.0\.[0-9]*: ' "$log") >= max_network )) && break
    sleep 0.5
done
attack_served=$(grep -c 'client 127\.4\.0\.[0-9]*: [0-9]' "$log" || true)
attack_refused_network=$(grep -c 'client 127\.4\.0\.[0-9]* refused: too many requests at once from its network' "$log" || true)
echo "attacking network 127.4.0.0/24: $attack_served of $((attackers * 4)) requests served (at most $max_network at once), $attack_refused_network addresses logged as refused for their network"
(( attack_served <= max_network )) || { echo "the attacking network got more than its share"; failed=1; }
served_attack_round=$(( $(grep -c 'client 127\.[12]\.[0-9]*\.[0-9]*: [0-9]' "$log" || true) - clients * rounds ))
echo "well-behaved requests served in the attack round: $served_attack_round of $clients"
(( served_attack_round == clients )) || failed=1

# Flat memory: the last round leaves the server no bigger than the first did, give or take 1 MB.
growth=$(( rss_after[rounds] - rss_after[1] ))
echo "rss growth from round 1 to round $rounds: ${growth} kB"
# Under AddressSanitizer freed memory waits in its quarantine, so the figure says nothing there.
if [ -n "${LUMO_LOAD_SANITIZED:-}" ]; then
    echo "(sanitizer build: memory growth reported, not judged)"
else
    (( growth <= 1024 )) || { echo "memory grows from round to round"; failed=1; }
fi

kill -TERM "$pid"
wait "$pid" && echo "portcheckd stopped cleanly" || { echo "portcheckd exit status $?"; failed=1; }
pid=
tail -1 "$log"
exit "$failed"
