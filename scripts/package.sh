#!/bin/bash
# Builds the Debian packages from a build tree (default build/, made by scripts/build.sh normal),
# runs lintian on them, and checks them unpacked:
#   - every file that `cmake --install --prefix /usr` lays out is in exactly one package;
#   - the library's SONAME names its package, and the programs depend on it;
#   - every file under /etc is a conffile;
#   - the command runs with the unpacked library and every program prints the package version;
#   - the README's library example builds with the unpacked pkg-config file and runs, and the
#     API reference's device program builds against the unpacked packages and runs;
# and builds the API reference (target doc), which fails on any documentation warning.
# The packages are left in BUILD/packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
jobs=${LUMO_BUILD_JOBS:-$(nproc)}
work=$(mktemp -d /tmp/lumo-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "package check FAILED: $*" >&2; exit 1; }

cmake --build "$build" -j "$jobs" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
out="$build/packages"
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out") > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
rm -rf "$out/_CPack_Packages"
mapfile -t debs < <(ls "$out"/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "cpack made no package"

echo "== packages"
for deb in "${debs[@]}"; do
  echo "-- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends | sed 's/^/   /'
  dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print "   " $0 }'
done

echo "== lintian"
# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --display-info --tag-display-limit 0 "${debs[@]}" 2>&1 |
  grep -v 'running with root privileges' | tee "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
lintian --fail-on error "${debs[@]}" > /dev/null 2>&1 || fail "lintian failed"

echo "== unpacked"
root="$work/root"
mkdir -p "$root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
version=$(dpkg-deb -f "${debs[0]}" Version)
# A new version needs its changelog entry (cmake/deb/changelog) as well as project(VERSION).
logged=$(dpkg-parsechangelog -l "$top/cmake/deb/changelog" -S Version)
[ "$logged" = "$version" ] || fail "the changelog's latest entry is $logged, the packages are $version"

# The same files as the install layout, each in one package.
DESTDIR="$work/install" cmake --install "$build" --prefix /usr > /dev/null
(cd "$work/install" && find . ! -type d | sort) > "$work/installed.txt"
for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }'; done | sort > "$work/packaged.txt"
if ! diff -u "$work/installed.txt" <(sort -u "$work/packaged.txt") > "$work/layout.diff"; then
  cat "$work/layout.diff"
  fail "the packages do not hold exactly the install layout (- installed only, + packaged only)"
fi
dups=$(uniq -d "$work/packaged.txt")
[ -z "$dups" ] || fail "files in more than one package: $dups"

# The library: its SONAME, the package named after it, the shlibs entry.
lib=$(find "$root/usr/lib" -maxdepth 2 -name 'liblumoportmap.so.*.*' -type f | head -n 1)
[ -n "$lib" ] || fail "no liblumoportmap.so.N.N.N in the packages"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
major=${soname#liblumoportmap.so.}
libdeb=$(ls "$out"/liblumoportmap"$major"_*.deb 2>/dev/null) || fail "no package named after the SONAME $soname"
[ "$(dpkg-deb -f "$libdeb" Version)" = "$version" ] || fail "library package version"
dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./shlibs | grep -qx "liblumoportmap $major liblumoportmap$major (>= $version)" ||
  fail "shlibs entry of $soname"
[ "$(readlink "$(dirname "$lib")/liblumoportmap.so")" = "$soname" ] || fail "the unversioned link is not to $soname"

# Conffiles: every file under /etc, of whichever package.
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// { sub(/^\./, "", $6); print $6 }' | sort > "$work/etc.txt"
  { dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true; } | sort > "$work/conffiles.txt"
  diff -u "$work/etc.txt" "$work/conffiles.txt" || fail "$(basename "$deb"): files under /etc that are not conffiles (or the reverse)"
done

# Programs: each one runs with the unpacked library and prints the package's version.
export LD_LIBRARY_PATH="$(dirname "$lib")"
mkdir -p "$work/device/etc/portforward" "$work/device/tmp"
resolved=$(ldd "$root/usr/bin/lumoportmap" | awk '$1 == "'"$soname"'" { print $3 }')
[ "$resolved" = "$(dirname "$lib")/$soname" ] || fail "the command loads $soname from '$resolved', not from the package"
[ -z "$(readelf -d "$root/usr/bin/lumoportmap" | grep -E 'RPATH|RUNPATH')" ] || fail "the packaged command keeps a run path"
while IFS= read -r program; do
  got=$(LUMO_PF_ROOT="$work/device" timeout 10 "$program" --version) || fail "${program#"$root"} --version failed"
  case "$got" in
    *" $version"*) echo "${program#"$root"} --version: $got" ;;
    *) fail "${program#"$root"} --version printed '$got', not the version $version" ;;
  esac
done < <(find "$root/usr/bin" "$root/usr/sbin" "$root/usr/lumo" -type f -perm -u+x 2>/dev/null | sort)
got=$(LUMO_PF_ROOT="$work/device" "$root/usr/bin/lumoportmap" --to-ports-string=80,82,83,90)
[ "$got" = "80, 82-83, 90" ] || fail "lumoportmap --to-ports-string printed '$got'"

# The README's library example, built against the unpacked pkg-config file.
awk '/^## Using the library/ { on = 1 } on && /^```cpp/ { code = 1; next } code && /^```/ { exit } code' \
  "$top/README.md" > "$work/example.cpp"
[ -s "$work/example.cpp" ] || fail "no C++ example under \"## Using the library\" in README.md"
pcdir=$(dirname "$(find "$root/usr/lib" -name lumoportmap.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs lumoportmap)
incdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=includedir lumoportmap)
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir lumoportmap)
[ "$(realpath "$incdir")" = "$root/usr/include" ] && [ "$(realpath "$libdir")" = "$(dirname "$lib")" ] ||
  fail "pkg-config points at $incdir and $libdir, not at the unpacked packages"
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra -Werror "$work/example.cpp" -o "$work/example" $flags
LUMO_PF_ROOT="$work/device" LUMO_PF_LOG_FILE="$work/example.log" "$work/example" | tee "$work/example.out"
grep -qx "library $version" "$work/example.out" || fail "the example did not print the library's version"
# The API reference's device program, against the unpacked headers and library. In a bare device
# root it runs up to the detection, which finds no gateway and says so.
awk '/^~~~\{\.cpp\}/ { code = 1; next } code && /^~~~/ { code = 0; next } code' "$top/docs/api/mainpage.md" \
  > "$work/mainpage.cpp"
grep -q VLibSaveRules "$work/mainpage.cpp" || fail "no example program found in docs/api/mainpage.md"
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra -Werror "$work/mainpage.cpp" -o "$work/mainpage" $flags ||
  fail "the API reference's example program does not build against the packaged headers"
mkdir -p "$work/bare/tmp" "$work/bare/etc/portforward"
set +e
LUMO_PF_ROOT="$work/bare" LUMO_PF_LOG_FILE="$work/mainpage.log" timeout 60 "$work/mainpage" tcp:8080:8080 \
  > "$work/mainpage.out" 2>&1
status=$?
set -e
cat "$work/mainpage.out"
[ "$status" -eq 1 ] && grep -qx "library $version" "$work/mainpage.out" && grep -q '^detection failed: ' "$work/mainpage.out" ||
  fail "the API reference's example program did not run to the detection's clear failure (status $status)"
echo "the API reference's example program builds and runs against the packages"

echo "== API reference"
cmake --build "$build" --target doc > "$work/doc.log" 2>&1 || { cat "$work/doc.log"; fail "the API reference has warnings"; }
echo "$build/doc/html/index.html, no warnings"
echo "package check passed: ${#debs[@]} packages of version $version in $out"
