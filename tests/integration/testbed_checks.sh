# Checks of the tests that run the command on the simulated home network, sourced by bash:
#   check WHAT EXPECTED ACTUAL      equal texts
#   check_has WHAT NEEDLE HAYSTACK  the haystack holds the needle
#   show_log                        the library log's last lines (after a failure)
# Each prints "ok: WHAT" or "FAIL: WHAT" with the texts, and counts failures in $failures.
failures=0
check() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; echo "  expected: $(printf '%q' "$2")"; echo "  actual:   $(printf '%q' "$3")"
    failures=$((failures + 1))
  fi
}
check_has() {
  if grep -qF -- "$2" <<<"$3"; then echo "ok: $1"; else
    echo "FAIL: $1"; echo "  missing: $2"; echo "  in: $3"; failures=$((failures + 1)); fi
}
show_log() { echo "--- library log"; tail -n 40 "$log" 2>/dev/null; }
