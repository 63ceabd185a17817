#!/bin/bash
# Installs the build into a temporary prefix, builds a program outside the tree with
# pkg-config against it, and runs that program in a temporary root.
set -euo pipefail
build_dir=${1:?usage: check_install.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/lumo-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
libdir=$(dirname "$(find "$work/prefix" -name liblumoportmap.so | head -n 1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs lumoportmap)
extra=()
if grep -q 'CMAKE_CXX_FLAGS:STRING=.*sanitize' "$build_dir/CMakeCache.txt" 2>/dev/null ||
   grep -q 'LUMO_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  extra=(-fsanitize=address,undefined)
fi
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra "${extra[@]}" "$here/consumer.cpp" -o "$work/consumer" $flags -Wl,-rpath,"$libdir"

mkdir -p "$work/root/tmp" "$work/root/etc/portforward" "$work/root/proc/net"
LUMO_PF_ROOT="$work/root" LUMO_PF_LOG_FILE="$work/log" "$work/consumer"
test -x "$work/prefix/bin/lumoportmap"
# Only headers whose code the installed library carries.
test ! -e "$work/prefix/include/lumoplatform/SimRouter.hpp"
grep -qx '\[orbitlink\]' "$work/prefix/etc/firewall/services.conf"
for unit in upnpd natpmpd lumorelayd; do
  grep -q "^ExecStart=/usr/lumo/sbin/$unit\$" "$work/prefix/lib/systemd/system/$unit.service"
done
"$work/prefix/bin/lumoportmap" --to-ports-string=80,82,83,90 | grep -qx '80, 82-83, 90'
# The rule daemons where the library starts them (<prefix>/lumo/sbin), running from there.
for daemon in upnpd natpmpd; do
  "$work/prefix/lumo/sbin/$daemon" --version | grep -qx "$daemon [0-9][0-9.]*"
done
echo "install check passed"
