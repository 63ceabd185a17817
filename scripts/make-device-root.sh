#!/bin/bash
# Lays out a device root in which the library runs as on a device, on the simulated home network
# (tests/testbed): a program of your own runs with LUMO_PF_ROOT=ROOT in the testbed's device
# namespace.
#
#   scripts/make-device-root.sh ROOT [BUILD_DIR]
#
# With BUILD_DIR the build is installed into ROOT first (DESTDIR=ROOT cmake --install BUILD_DIR
# --prefix /usr); without it ROOT must hold the installed library already (cmake --install, or the
# packages unpacked with dpkg-deb -x). Then ROOT gets:
#   - the directories the library writes (/tmp, /var/run, /var/log/portforward, /etc/portforward);
#   - /proc, a link to the namespace's own /proc (its routing table, its processes);
#   - links to the programs the library runs: iptables of the testbed's device, ping, traceroute,
#     touch, tar, wget, curl; modprobe runs /bin/true (kernel modules are the host's);
#   - etc/resolv.conf and etc/hosts: names are looked up at the testbed's internet host only;
#   - etc/portforward/settings.conf: the maker's servers on the testbed's internet host, under the
#     domain LUMO_DEVICE_DOMAIN (default lumodemo.test), as tools/homenet-demo serves them.
# The testbed's addresses come from tests/testbed/testbed.sh env (the same LUMO_TESTBED_PREFIX and
# LUMO_TESTBED_VARIANT); LUMO_TESTBED_INTERNET_IP and LUMO_TESTBED_DEVICE_IPTABLES given in the
# environment win.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: make-device-root.sh ROOT [BUILD_DIR]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
root=$1
build=${2:-}

mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ -n "$build" ]; then
  [ -f "$build/CMakeCache.txt" ] || { echo "make-device-root.sh: $build is no build tree" >&2; exit 1; }
  DESTDIR="$root" cmake --install "$build" --prefix /usr > /dev/null
fi
if [ -z "$(find "$root/usr/lib" -name 'liblumoportmap.so*' -print -quit 2>/dev/null)" ] ||
   [ ! -x "$root/usr/bin/lumoportmap" ]; then
  echo "make-device-root.sh: no installed library under $root/usr (give BUILD_DIR, or install it first)" >&2
  exit 1
fi

eval "$(bash "$top/tests/testbed/testbed.sh" env | grep -E '^LUMO_TESTBED_(INTERNET_IP|DEVICE_IPTABLES)=' |
  sed 's/^LUMO_TESTBED_/bed_/')"
internet=${LUMO_TESTBED_INTERNET_IP:-$bed_INTERNET_IP}
iptables=${LUMO_TESTBED_DEVICE_IPTABLES:-$bed_DEVICE_IPTABLES}
domain=${LUMO_DEVICE_DOMAIN:-lumodemo.test}

mkdir -p "$root/sbin" "$root/bin" "$root/usr/bin" "$root/tmp" "$root/var/run" "$root/var/log/portforward" \
  "$root/etc/portforward"
# ln -sfn: running the script again over the same root gives the same root.
ln -sfn /proc "$root/proc"
ln -sfn "$iptables" "$root/sbin/iptables"
ln -sfn /bin/true "$root/sbin/modprobe"
for prog in /bin/ping /bin/touch /bin/tar /usr/bin/wget /usr/bin/curl; do
  ln -sfn "$prog" "$root$prog"
done
ln -sfn /usr/bin/traceroute.db "$root/bin/traceroute"
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$internet" > "$root/etc/resolv.conf"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
cat > "$root/etc/portforward/settings.conf" <<SETTINGS
test_wan_ip="$internet"
wan_fqdn="dl.$domain,checkip.$domain,portcheck.$domain"
external_ip_server="http://checkip.$domain:8081/ip"
routerdb_url="http://dl.$domain:8081"
portcheck_host="portcheck.$domain"
portcheck_wait_seconds="5"
upnp_check_seconds="3"
SETTINGS
echo "device root ready: $root (internet host $internet, servers under $domain)"
