#!/bin/bash
# Interrupted work on the simulated home network, through the installed command: a detection, a
# rule test, a compatibility test and a timed save (--set-rules) are stopped in the middle with
# SIGINT (default disposition, sent to the command's process group as a terminal does), SIGTERM
# and SIGKILL. After a stop the device's filter and nat tables are as they were at once and the
# router holds only the rule file's mappings; after a kill the next run of the same action puts
# both back. Needs root; says "skipped:" without it.
#   interrupt_on_testbed.sh BUILD_DIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: interrupt_on_testbed.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated home network needs root (network namespaces)"
  exit 0
fi
# Saves start and stop the rule daemons by their names, which the whole machine sees.
exec {names_lock}>>/run/lock/lumoportmap-daemon-names.lock
flock "$names_lock"
. "$top/tools/homenet-demo/homenet-env.sh"

. "$top/tests/integration/testbed_checks.sh"
fw_state() {
  in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t nat -S
  in_ns "$LUMO_TESTBED_NS_DEVICE" "$LUMO_TESTBED_DEVICE_IPTABLES" -t filter -S
}
# Starts the command as a job of its own (job control on: its own process group, SIGINT at its
# default as at a terminal); the job in $job, the command's own pid in $pid.
set -m
start() {
  device env --default-signal=INT "$root/usr/bin/lumoportmap" "$@" > "$work/run.out" 2>&1 &
  job=$!
  pid=
  local i
  for ((i = 0; i < 100; i++)); do
    pid=$(pgrep -o -g "$job" -f "$root/usr/bin/lumoportmap")
    [ -n "$pid" ] && break
    sleep 0.05
  done
}
# Waits up to 30 s for CONDITION (a command) to hold.
wait_for() {  # wait_for CONDITION [TENTHS]
  local i
  for ((i = 0; i < ${2:-300}; i++)); do eval "$1" && return 0; sleep 0.1; done
  echo "  (gave up waiting for: $1)"
  return 1
}
stop() {  # stop SIGNAL: SIGINT to the whole job as a terminal's Ctrl-C, others to the command
  case $1 in
    INT) kill -INT -- "-$job" ;;
    *) kill "-$1" "$pid" ;;
  esac
  wait "$job" 2>/dev/null
  status=$?
}
ended_by() {  # the exit status a command ended by that signal has in the shell
  echo $((128 + $(kill -l "$1")))
}

homenet_up >/dev/null || { echo "FAIL: the simulated home network did not come up"; exit 1; }
dev=$LUMO_TESTBED_DEVICE_IP
# The rule daemon that each save starts looks at the router once at its start and then rarely:
# its own brief discovery opening is not what these checks are about.
sed -i 's/^upnp_check_seconds=.*/upnp_check_seconds="3600"/' "$root/etc/portforward/settings.conf"
# The firewall, once it is as it was: waits up to 10 s for a look of the rule daemon (which a
# detection or a save restarts) to end, since its own brief opening is not the stopped action's.
fw_settled() { wait_for '[ "$(fw_state)" == "$fw_before" ]' 100 > /dev/null; fw_state; }
lumoportmap --detect-init > /dev/null
out=$(lumoportmap '--set-rules=orbitlink;5000;5000;tcp' 2>&1)
relay=$(sed -n 's/^\[0\](5000 ,\([0-9]*\), tcp) = success$/\1/p' <<<"$out")
[ -n "$relay" ] || { echo "FAIL: the relay rule was not set: $out"; exit 1; }
fw_before=$(fw_state)
kept="TCP $relay"
check "the router holds the relay's mapping" "$kept" "$(router_ports)"
# The command's job holds entries on the journal (its openings are made, or about to be).
journal="$root/var/run/lumoportmap/journal"
job_holds_entries() {
  local p
  for p in $(pgrep -g "$job"); do grep -q "^pid=\"$p\"" "$journal" 2>/dev/null && return 0; done
  return 1
}
openings='job_holds_entries && grep -q -- "--sport 55002" <<<"$(fw_state)"'
redirects='grep -q -- "REDIRECT" <<<"$(fw_state)"'
capacity='[ "$(router_ports | wc -l)" -gt 5 ]'
rule_file="$root/etc/portforward/rule.conf"
check "the rule file names the relay's mapping alone" "$kept" "$(rule_ports)"
save_spec=webdav
for p in 5005 5006 5007 5008 5009 5010 5011 5012 5013; do save_spec+=";$p;$p;tcp"; done

for sig in INT TERM KILL; do
  echo "--- SIG$sig"
  # Detection, stopped while its discovery openings stand: miniupnpd is paused meanwhile, so the
  # detection waits for the router's answers with its openings in place. Without a router
  # configuration the command detects anew.
  rm -f "$root/etc/portforward/router.conf"
  kill -STOP "$(cat "$LUMO_TESTBED_MINIUPNPD_PIDFILE")"
  start --detect-init
  wait_for "$openings"
  stop "$sig"
  kill -CONT "$(cat "$LUMO_TESTBED_MINIUPNPD_PIDFILE")"
  check "SIG$sig ends the detection by that signal" "$(ended_by "$sig")" "$status"
  if [ "$sig" != KILL ]; then
    check "a stopped detection leaves the firewall as it was" "$fw_before" "$(fw_settled)"
  fi
  rm -f "$root/etc/portforward/router.conf"
  check "the next detection finds the router" "initialize done: upnp/natpmp" "$(lumoportmap --detect-init)"
  check "after the next detection the firewall is as it was" "$fw_before" "$(fw_settled)"

  # Rule test, stopped while it waits for the port-check server's answers.
  start "--test-rules=5000;$relay;tcp;9000;9000;udp"
  wait_for "$redirects"
  stop "$sig"
  check "SIG$sig ends the rule test by that signal" "$(ended_by "$sig")" "$status"
  if [ "$sig" != KILL ]; then
    check "a stopped rule test leaves the firewall as it was" "$fw_before" "$(fw_state)"
    check "and no rule test registered" "" "$(grep test_rule "$root/tmp/pfRunningTask" 2>/dev/null || true)"
  fi
  lumoportmap "--test-rules=5000;$relay;tcp" > /dev/null
  check "after the next rule test the firewall is as it was" "$fw_before" "$(fw_state)"

  # Compatibility test, stopped in its capacity test with dozens of test mappings on the router.
  start --start-test
  wait_for "$capacity"
  stop "$sig"
  check "SIG$sig ends the compatibility test by that signal" "$(ended_by "$sig")" "$status"
  if [ "$sig" != KILL ]; then
    check "a stopped compatibility test leaves only the rule file's mapping" "$kept" "$(router_ports)"
    check "and the firewall as it was" "$fw_before" "$(fw_state)"
  else
    lumoportmap --start-test > /dev/null
    check "the next compatibility test removes what the killed one left" "$kept" "$(router_ports)"
    check "and the firewall is as it was" "$fw_before" "$(fw_state)"
  fi

  # Timed save of nine rules, stopped as soon as the router shows the first of them: mostly while
  # its worker is still mapping the others, before the rule file names any.
  start "--set-rules=$save_spec"
  for ((i = 0; i < 3000; i++)); do router_maps 5005 && break; done  # no pause: the window is short
  stop "$sig"
  # The signal may come after the save ended (then the rule file names its rules).
  [ "$status" -eq 0 ] && echo "  (the save ended before SIG$sig)" && status=$(ended_by "$sig")
  check "SIG$sig ends the save by that signal" "$(ended_by "$sig")" "$status"
  grep -q webdav "$rule_file" || echo "  (stopped with the router mapping the save's ports and no rule naming them)"
  if [ "$sig" != KILL ]; then
    check "a stopped save leaves the firewall as it was" "$fw_before" "$(fw_settled)"
    check "a stopped save leaves the router holding the rule file's mappings" "$(rule_ports)" "$(router_ports)"
  fi
  lumoportmap '--set-rules=webdav' > /dev/null
  check "after the next save the router holds the rule file's mappings" "$(rule_ports)" "$(router_ports)"
  check "which are the relay's alone" "$kept" "$(router_ports)"
  check "after the next save the firewall is as it was" "$fw_before" "$(fw_settled)"
done

if [ "$failures" -ne 0 ]; then
  echo "--- library log"; tail -n 80 "$log" 2>/dev/null
  exit 1
fi
exit 0
