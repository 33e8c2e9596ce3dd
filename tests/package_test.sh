#!/bin/bash
# Checks what cmake --install puts where, builds the Debian package and checks its name, metadata and file list, then
# installs it with apt-get and removes it again, where /usr, /var and /etc are
# overlays (see ./ns), so that the machine keeps no trace of it.
# usage: package_test.sh BUILD_DIR   (as root)
set -euo pipefail
build=$(cd "$1" && pwd)
ns=$(dirname "$0")/ns
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
same() { # want got what
    [ "$1" = "$2" ] || fail "$3: want $(printf %q "$1"), got $(printf %q "$2")"
}

cmake --install "$build" --prefix "$out/prefix" >/dev/null
same "$out/prefix/bin/vpnpick
$out/prefix/share/man/man1/vpnpick.1" "$(find "$out/prefix" -type f | sort)" "files cmake --install made"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
deb=$out/vpnpick_${version}-1_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$out")"

same vpnpick "$(dpkg-deb -f "$deb" Package)" Package
same "$version-1" "$(dpkg-deb -f "$deb" Version)" Version
same "$arch" "$(dpkg-deb -f "$deb" Architecture)" Architecture
depends=$(dpkg-deb -f "$deb" Depends)
for want in openvpn sudo libc6; do
    [[ ", $depends," =~ ", $want"[\ ,] ]] || fail "Depends lacks $want: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $NF }')
same "-rwxr-xr-x ./usr/bin/vpnpick
-rw-r--r-- ./usr/share/man/man1/vpnpick.1" "$files" "files in the package"

# shellcheck disable=SC2016 # expanded by the inner shell
"$ns" --overlay /usr --overlay /var -- sh -euc '
    apt-get install -y "$1" >/dev/null 2>&1 || { echo "FAIL: apt-get install" >&2; exit 1; }
    [ "$(command -v vpnpick)" = /usr/bin/vpnpick ] || { echo "FAIL: vpnpick not on PATH" >&2; exit 1; }
    [ "$(man -w vpnpick)" = /usr/share/man/man1/vpnpick.1 ] || { echo "FAIL: man -w vpnpick" >&2; exit 1; }
    apt-get remove -y vpnpick >/dev/null 2>&1 || { echo "FAIL: apt-get remove" >&2; exit 1; }
    [ ! -e /usr/bin/vpnpick ] || { echo "FAIL: removing left /usr/bin/vpnpick" >&2; exit 1; }
' sh "$deb"
echo "package $(basename "$deb"): metadata, files, install and removal as expected"
