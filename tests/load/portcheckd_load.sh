#!/bin/bash
# Load test of portcheckd on loopback: ROUNDS rounds of 200 clients at once, each from its own
# 127.1.x.y address asking for 125 ports (100 TCP, 25 UDP), plus one client that floods 50
# requests at once. Checks that every well-behaved client gets every port in every round, that
# the flood is cut down to its share, that the server's descriptors stay within its limits and
# that its memory stays flat from round to round. Bounded: each round at most 60 s.
#
# Usage: tests/load/portcheckd_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
pcd=$build/tools/portcheckd/portcheckd
load=$build/tools/portcheckd/portcheck_load
[[ -x $pcd && -x $load ]] || { echo "build portcheckd and portcheck_load first ($pcd, $load)" >&2; exit 2; }

clients=200 ports=125 flood=50
max_conn=512 max_probes=1024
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
    (( peak_fds <= max_conn + max_probes + 16 )) || { echo "round $round: descriptors above the limits"; failed=1; }
done

flood_served=$(grep -c 'client 127.3.0.1: ' "$log" || true)
flood_refusals=$(grep 'client 127.3.0.1 refused' "$log" | head -3 || true)
echo "flood client 127.3.0.1: $flood_served of $((flood * rounds)) requests served (at most 4 at once)"
echo "$flood_refusals"
# At most four at once per round: the rest were cut off.
(( flood_served <= 4 * rounds )) || { echo "the flood got more than its share"; failed=1; }
served=$(grep -c 'client 127\.1\.' "$log" || true)
echo "well-behaved requests served: $served of $((clients * rounds))"
(( served == clients * rounds )) || failed=1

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
