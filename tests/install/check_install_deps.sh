#!/bin/bash
# scripts/install-deps.sh on a busy machine: a fake apt-get that reports the package lock as held
# twice, then succeeds. The script must wait and install, not give up at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/lumo-deps-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat > "$work/bin/apt-get" <<FAKE
#!/bin/sh
n=\$(cat "$work/busy" 2>/dev/null || echo 0)
if [ "\$n" -lt 2 ]; then
  echo \$((n + 1)) > "$work/busy"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
echo "\$*" >> "$work/calls"
FAKE
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"
# As root the script calls apt-get directly; otherwise through sudo, which a fake stands in for.
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
chmod +x "$work/bin/sudo"
PATH="$work/bin:$PATH" LUMO_APT_LOCK_POLL=0.1 bash "$top/scripts/install-deps.sh" > "$work/out" 2>&1 ||
  { cat "$work/out"; echo "install-deps gave up on a held lock"; exit 1; }
grep -q 'waiting for the apt lock' "$work/out"
grep -q '^-o DPkg::Lock::Timeout=300 update' "$work/calls"
grep -q '^-o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends' "$work/calls"
echo "install-deps check passed"
