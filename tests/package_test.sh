#!/bin/bash
# What cmake --install and the Debian package put in place, and whether the
# package is one that Debian's tools accept: a table of rows, each a sentence
# and the function that checks it, all run even when one fails. Installing
# happens where /usr, /var and /etc are overlays (see ./ns), so that the
# machine keeps no trace of it.
# usage: package_test.sh BUILD_DIR HARDENING_PROBE.o   (as root)
set -euo pipefail
build=$(cd "$1" && pwd)
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
ns=$here/ns
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
same() { # want got what
    [ "$1" = "$2" ] || fail "$3: want $(printf %q "$1"), got $(printf %q "$2")"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$out/vpnpick_${version}-1_${arch}.deb
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$out")"

# Runs the script $1 in a namespace where the package is installed.
installed() {
    "$ns" --overlay /usr --overlay /var -- sh -euc '
        apt-get install -y "$1" >/dev/null 2>&1 || { echo "FAIL: apt-get install" >&2; exit 1; }
        eval "$2"
    ' sh "$deb" "$1"
}

install_tree() {
    cmake --install "$build" --prefix "$out/prefix" >/dev/null
    same "$out/prefix/bin/vpnpick
$out/prefix/share/doc/vpnpick/changelog.Debian.gz
$out/prefix/share/doc/vpnpick/copyright
$out/prefix/share/lintian/overrides/vpnpick
$out/prefix/share/man/man1/vpnpick.1.gz" "$(find "$out/prefix" -type f | sort)" "files cmake --install made"
}

metadata() {
    same vpnpick "$(dpkg-deb -f "$deb" Package)" Package
    same "$version-1" "$(dpkg-deb -f "$deb" Version)" Version
    same "$arch" "$(dpkg-deb -f "$deb" Architecture)" Architecture
    local depends want
    depends=$(dpkg-deb -f "$deb" Depends)
    for want in openvpn sudo libc6; do
        [[ ", $depends," =~ ", $want"[\ ,] ]] || fail "Depends lacks $want: $depends"
    done
}

contents() {
    same "-rwxr-xr-x ./usr/bin/vpnpick
-rw-r--r-- ./usr/share/doc/vpnpick/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vpnpick/copyright
-rw-r--r-- ./usr/share/lintian/overrides/vpnpick
-rw-r--r-- ./usr/share/man/man1/vpnpick.1.gz" \
        "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $NF }')" "files in the package"
}

lintian_clean() {
    # Info tags are shown, not failed on; lintian warns when run as root.
    lintian --info --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2)
}

apt_install_remove() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    installed '
        [ "$(command -v vpnpick)" = /usr/bin/vpnpick ] || { echo "FAIL: vpnpick not on PATH" >&2; exit 1; }
        [ "$(man -w vpnpick)" = /usr/share/man/man1/vpnpick.1.gz ] || { echo "FAIL: man -w vpnpick" >&2; exit 1; }
        apt-get remove -y vpnpick >/dev/null 2>&1 || { echo "FAIL: apt-get remove" >&2; exit 1; }
        [ ! -e /usr/bin/vpnpick ] || { echo "FAIL: removing left /usr/bin/vpnpick" >&2; exit 1; }
    '
}

hardened() {
    # Control-flow protection is judged on the probe, not by hardening-check:
    # the start files of Debian 12 and 13 lack it, so no program linked there
    # has it. Branch protection is arm64's: hardening-check 2.25 and later ask
    # for it everywhere, and 2.23 knows no option to say otherwise. Fortify's
    # verdict is judged on the probe too: the program's only copies are
    # libstdc++'s inline ones, which fortify cannot see, and lintian leaves
    # memcpy, memmove and memset out for that reason.
    local opts="--verbose --nocfprotection --nofortify" help
    help=$(hardening-check --help 2>&1 || true)
    if [ "$arch" != arm64 ] && grep -q -- --nobranchprotection <<<"$help"; then
        opts="$opts --nobranchprotection"
    fi
    installed "hardening-check $opts /usr/bin/vpnpick" >"$out/hardening" ||
        fail "hardening-check $opts: $(cat "$out/hardening")"
    cat "$out/hardening"
    local unprotected
    unprotected=$(sed -n 's/^\tunprotected: //p' "$out/hardening" | grep -vxE 'memcpy|memmove|memset' || true)
    [ -z "$unprotected" ] || fail "unprotected fortifiable calls: $unprotected"
    nm -u "$probe" | grep -qw __memcpy_chk || fail "fortify is off: the probe calls $(nm -u "$probe" | grep -o 'memcpy.*')"
    case $arch in
    amd64 | i386)
        readelf -n "$probe" | grep -q 'x86 feature: IBT, SHSTK' ||
            fail "control-flow protection is off: $(readelf -n "$probe" | grep -i feature || echo no property note)"
        objdump -d "$probe" | grep -qE 'or[bwlq]? +\$0x0,\(%[er]sp\)' || fail "the probe's big frame has no stack clash probes: $(objdump -d "$probe" | grep -A8 '<_Z8bigframev>:')"
        ;;
    arm64)
        readelf -n "$probe" | grep -q 'AArch64 feature: BTI, PAC' ||
            fail "branch protection is off: $(readelf -n "$probe" | grep -i feature || echo no property note)"
        ;;
    esac
}

# Builds a copy of this tree in folder $1, as the README says, into $1/build/run.
buildcopy() {
    mkdir -p "$1"
    tar -C "$here/.." --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
    (cd "$1" && cmake -S . -B build/run -DBUILD_TESTING=OFF && cmake --build build/run -j4 &&
        cd build/run && cpack -G DEB) >"$1.log" 2>&1 || { cat "$1.log"; fail "build in $1"; }
}

reproducible() {
    local sums
    export SOURCE_DATE_EPOCH=1798000000
    buildcopy "$out/one/vpnpick"
    buildcopy "$out/elsewhere/two/src"
    sums=$(cd "$out" && sha256sum one/vpnpick/build/run/*.deb elsewhere/two/src/build/run/*.deb)
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" = 1 ] || fail "the two packages differ"
}

# Debian 13 gives a user's session umask 0002, and what a build makes
# follows the umask unless told otherwise.
group_umask() {
    umask 0002
    buildcopy "$out/umask"
    lintian --info --fail-on error,warning "$out"/umask/build/run/*.deb 2> >(grep -v 'root privileges' >&2)
}

rows=(
    "cmake --install puts the program, the manual, the licence and the changelog in place:install_tree"
    "the package is named vpnpick, has the project's version and depends on openvpn, sudo and libc6:metadata"
    "the package holds exactly the program, the compressed manual, copyright, changelog and overrides:contents"
    "lintian finds no error and no warning in the package:lintian_clean"
    "apt-get installs it, PATH and man find it, apt-get removes it:apt_install_remove"
    "the program is hardened: PIE, stack protector and clash probes, full RELRO, fortify, CET:hardened"
    "two builds in two folders with the same SOURCE_DATE_EPOCH give the same package:reproducible"
    "built under umask 0002, as a Debian 13 user builds, the package still passes lintian:group_umask"
)
failed=0
for row in "${rows[@]}"; do
    set +e
    (set -e; "${row##*:}")
    status=$?
    set -e
    if [ $status = 0 ]; then echo "ok: ${row%:*}"; else echo "FAILED: ${row%:*}"; failed=1; fi
done
exit $failed
