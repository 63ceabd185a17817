#!/bin/bash
# The API reference's device program, built against the installed library as a user builds it,
# run on the simulated home network in a device root made by scripts/make-device-root.sh: it
# detects and records the router, saves rules, prints each port's outcome and tests the rules
# through portcheckd. Then what the program must be told: rules given in upper case, two rules to
# one device port, copies of a service's rule left in the rule file, a rule daemon that cannot take
# its lock (it cannot start) and a root without /tmp (no lock file). Each step checks the
# program's output, the router's own table and the rule file. Needs root; says "skipped:"
# without it.
#   device_program_on_testbed.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: device_program_on_testbed.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated home network needs root (network namespaces)"
  exit 0
fi
# Saves start and stop the rule daemons by their names, which the whole machine sees.
exec {names_lock}>>/run/lock/lumoportmap-daemon-names.lock
flock "$names_lock"
. "$top/tools/homenet-demo/homenet-env.sh"

. "$top/tests/integration/testbed_checks.sh"
# The program on the device: its output and exit status as "...|status=N".
run_app() {
  local out status
  out=$(device "$app" "$@" 2>&1); status=$?
  printf '%s\nstatus=%d' "$out" "$status"
}
ours() { router_table | grep -F -- "->$dev:" | awk '{ print $2, $3 }' | sort; }
# Pids of processes of that name started for this device root (other trees' tests run theirs).
ours_running() {
  local pid
  for pid in $(pgrep -x "$1"); do
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qx "LUMO_PF_ROOT=$root" && echo "$pid"
  done
}
rules_of() { grep -c "service=\"$1\"" "$root/etc/portforward/rule.conf"; }

homenet_up >/dev/null || { echo "FAIL: the simulated home network did not come up"; exit 1; }
gw=$LUMO_TESTBED_ROUTER_LAN_IP
dev=$LUMO_TESTBED_DEVICE_IP

# The program, from the API reference, built against the device root's installed library.
pcdir=$(dirname "$(find "$root/usr/lib" -name lumoportmap.pc | head -n 1)")
libdir=$(dirname "$(find "$root/usr/lib" -name 'liblumoportmap.so' | head -n 1)")
awk '/^~~~\{\.cpp\}/ { code = 1; next } code && /^~~~/ { code = 0; next } code' "$top/docs/api/mainpage.md" > "$work/app.cpp"
# A sanitizer build's library needs its runtime in the program too.
extra=()
grep -q 'LUMO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && extra=(-fsanitize=address,undefined)
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "${extra[@]}" "$work/app.cpp" -o "$work/app" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs lumoportmap) -Wl,-rpath,"$libdir" ||
  { echo "FAIL: the API reference's program does not build"; exit 1; }
app=$work/app

start=$(date +%s.%N)
out=$(run_app tcp:8080:18080 UDP:7000:17000)
echo "$out" | sed 's/^/  | /'
echo "  (the whole sequence took $(echo "$(date +%s.%N) - $start" | bc) s)"
check "the program ends well" "status=0" "$(tail -n 1 <<<"$out")"
check_has "it found the router" "router $gw: $brand" "$out"
check_has "tcp 8080 on its router port" "tcp 8080: router port 18080, same port (rule 0)" "$out"
check_has "an upper-case protocol is taken" "udp 7000: router port 17000, same port (rule 1)" "$out"
check_has "the web server's rule reaches it from the internet" "test tcp 8080 -> 18080: ok" "$out"
check "miniupnpd holds exactly the two mappings" "$(printf 'TCP 18080->%s:8080\nUDP 17000->%s:7000' "$dev" "$dev")" \
  "$(ours | sed 's/  */ /g')"
check_has "router.conf records the router" 'support_router_upnp="yes"' "$(cat "$root/etc/portforward/router.conf")"
pid=$(cat "$root/var/run/upnpd.pid" 2>/dev/null)
check "upnpd keeps them" "upnpd" "$(cat "/proc/${pid:-0}/comm" 2>/dev/null)"

# Two rules to one device port: one outcome entry (the later rule's), both rules in the file and on
# the router.
out=$(run_app tcp:8080:18080 tcp:8080:18081)
check "two rules to one port: saved" "status=0" "$(tail -n 1 <<<"$out")"
check "one outcome entry, the later rule's" "tcp 8080: router port 18081, same port (rule 1)" \
  "$(grep '^tcp 8080: ' <<<"$out")"
check "both rules listed" "$(printf 'rule tcp 8080 -> 18080\nrule tcp 8080 -> 18081')" "$(grep '^rule ' <<<"$out")"
check "both on the router" "$(printf 'TCP 18080->%s:8080\nTCP 18081->%s:8080' "$dev" "$dev")" "$(ours | sed 's/  */ /g')"

# A service's rule, set by the relay API, and copies of it as older versions left them: saves of
# the user's rules keep one, and the router holds one mapping for it.
out=$(lumoportmap '--set-rules=orbitlink;5000;5000;tcp' 2>&1)
check_has "the relay's rule is set" "= success" "$out"
for id in 90 91; do
  printf '[%s]\nenabled="0"\ns_port="5000"\nr_port="5000"\nprotocol name="tcp"\nservice="orbitlink"\n' "$id" \
    >> "$root/etc/portforward/rule.conf"
done
for round in 1 2; do
  out=$(run_app)
  check "save of no user rule ($round)" "status=0" "$(tail -n 1 <<<"$out")"
  check "one rule of the service in the file ($round)" "1" "$(rules_of orbitlink)"
  check "one mapping of the service's port on the router ($round)" "1" "$(ours | grep -c -- ":5000$")"
  check "no user mapping left ($round)" "0" "$(ours | grep -c -- ":8080$")"
done

# A rule daemon that cannot take its lock (a directory stands at the lock's path) ends at once. The
# save says so. (/var/run itself cannot be taken away: the library keeps its journal there.)
rm -f "$root/var/run/upnpd.pid.lock"
mkdir "$root/var/run/upnpd.pid.lock"
out=$(run_app tcp:8080:18080)
check "a daemon that cannot start fails the save" "save failed: system error (a file, a program or memory; the log says which)" \
  "$(grep '^save failed' <<<"$out")"
check_has "the log says why" "upnpd (pid " "$(grep 'ended before it wrote' "$log" | tail -n 1)"
check "no upnpd of this root runs" "" "$(ours_running upnpd)"
rmdir "$root/var/run/upnpd.pid.lock"

# A root without /tmp: no lock file can be made; a system fault, not a conflict.
mv "$root/tmp" "$root/tmp.away"
out=$(run_app tcp:8080:18080)
check "detection without /tmp" "detection failed: system error (a file, a program or memory; the log says which)" \
  "$(grep '^detection failed' <<<"$out")"
check_has "the lock message names the real path and the reason" \
  "lock $root/tmp/routerconf.lock failed: cannot open it: No such file or directory" "$(cat "$log")"
mv "$root/tmp.away" "$root/tmp"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the library's log:"; tail -n 60 "$log"
  exit 1
fi
echo "all checks passed"
