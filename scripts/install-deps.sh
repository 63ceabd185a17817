#!/bin/bash
# Installs the Debian packages of scripts/packages.txt that are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "all packages present"
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# On a busy machine another apt-get may hold the package lock: wait for it (five minutes at most)
# rather than give up at once.
lock_wait=300
apt_get() {
  local deadline=$((SECONDS + lock_wait)) log
  log=$(mktemp)
  while true; do
    if "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2> "$log"; then
      cat "$log" >&2; rm -f "$log"; return 0
    fi
    if grep -qiE 'could not get lock|unable to acquire|is held by process' "$log" && [ $SECONDS -lt $deadline ]; then
      echo "waiting for the apt lock held by another process" >&2
      sleep "${LUMO_APT_LOCK_POLL:-5}"
      continue
    fi
    cat "$log" >&2; rm -f "$log"; return 1
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
